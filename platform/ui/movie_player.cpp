/*
 * Runs a movie player's states without playing media. Preparing starts a probe of the URL, whose
 * verdict arrives later on the main loop and leads either to the prepared and playable states, and
 * perhaps to playing, or to a finish with an error. A play request made too early is remembered
 * until that verdict. The position is a stored sum plus the clock time since playing began, and
 * setters store a new value before they post, so observers read the new state.
 */
#include "platform/ui/movie_player.h"

#include <fstream>

#include "platform/ui/notification_center.h"
#include "platform/ui/run_loop.h"
#include "platform/ui/screen.h"
#include "platform/ui/ui_text.h"

namespace ui {

namespace {

constexpr const char* kProbeRange = "bytes=0-65535";
constexpr size_t kPlaylistLimit = 1024 * 1024;

bool isAudioExtension(const std::string& ext) {
  std::string e = asciiLowercase(ext);
  return e == "mp3" || e == "m4a" || e == "aac" || e == "wav";
}

// The first media line of a playlist (not blank, not a "#" line), resolved; none when there is none.
std::optional<Url> firstSegment(const Url& playlist, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t e = text.find('\n', at);
    std::string line = trimWhitespace(text.substr(at, e == std::string::npos ? std::string::npos : e - at));
    // Moves past the line before the test below, so that skipping a comment or blank line still
    // advances. For "#EXTM3U\nseg0.ts" the second pass returns seg0.ts resolved against the
    // playlist.
    at = e == std::string::npos ? text.size() : e + 1;
    if (line.empty() || line[0] == '#') continue;
    return Url::resolve(playlist, line);
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<MoviePlayerController> MoviePlayerController::make(const Url& url, int backend, HttpClient* client) {
  if (url.absoluteString().empty()) return nullptr;
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<MoviePlayerController> p(new MoviePlayerController());
  p->url_ = url;
  p->backend_ = backend;
  p->client_ = client;
  // The controller holds the only strong reference to this flag; callbacks keep weak ones and see
  // it expire once the controller is gone.
  p->alive_ = std::make_shared<bool>(true);
  Rect b = Screen::main().interfaceBounds();
  p->view_ = View::make(b);
  p->view_->setIdentifier("moviePlayer");
  p->background_ = View::make(Rect(0, 0, b.width(), b.height()));
  p->background_->setIdentifier("movieBackground");
  p->view_->addSubview(p->background_);
  return p;
}

MoviePlayerController::~MoviePlayerController() {
  if (probe_) probe_->cancel();
}

double MoviePlayerController::currentPlaybackTime() const {
  double t = position_;
  // Played from clock 100 to 104 and again from 110, the position at 113 is 4 + 3 = 7.
  if (playing_since_ >= 0) t += RunLoop::main().now() - playing_since_;
  return t;
}

void MoviePlayerController::setPlaybackState(int s) {
  if (playback_state_ == s) return;
  playback_state_ = s;
  NotificationCenter::defaultCenter().post(kMoviePlayerPlaybackStateDidChangeNotification, this);
}

void MoviePlayerController::reportLoadState(int state) {
  if (load_state_ == state) return;
  load_state_ = state;
  NotificationCenter::defaultCenter().post(kMoviePlayerLoadStateDidChangeNotification, this);
}

void MoviePlayerController::reportPreparedToPlay(bool prepared) {
  if (prepared_ == prepared) return;
  prepared_ = prepared;
  NotificationCenter::defaultCenter().post(kMediaPlaybackIsPreparedToPlayDidChangeNotification, this);
}

void MoviePlayerController::reportFinished(int reason, int error_code) {
  // The elapsed time is banked before anything is posted, so observers of both notifications read
  // a settled position. The state change goes out before the finish.
  if (playing_since_ >= 0) position_ += RunLoop::main().now() - playing_since_;
  playing_since_ = -1;
  play_when_ready_ = false;
  setPlaybackState(kMoviePlaybackStopped);
  std::map<std::string, std::any> info{{kMoviePlayerFinishReasonKey, reason}};
  if (error_code != 0) {
    // This code gets its own text here; other codes take theirs from UrlError. With code 0 the
    // info has no error entry.
    UrlError e{error_code, error_code == kMovieErrorCannotOpen ? "The operation could not be completed (cannot open)"
                                                               : UrlError::of(error_code).description};
    info[kMoviePlayerErrorKey] = e;
  }
  NotificationCenter::defaultCenter().post(kMoviePlayerPlaybackDidFinishNotification, this, info);
}

void MoviePlayerController::reportProbe(bool ok) {
  // Cleared on success and failure alike, so that a failed preparation can be tried again.
  preparing_ = false;
  probe_.reset();
  if (!ok) {
    reportFinished(kMovieFinishError, kMovieErrorCannotOpen);
    return;
  }
  // A type the caller has set is kept; only an unknown one is derived from the URL.
  if (source_type_ == kMovieSourceUnknown) source_type_ = url_.isFileURL() ? kMovieSourceFile : kMovieSourceStreaming;
  media_types_ = isAudioExtension(url_.pathExtension()) ? kMovieMediaAudio : kMovieMediaVideo;
  reportPreparedToPlay(true);
  reportLoadState(kMovieLoadPlayable | kMovieLoadPlaythroughOK);
  // An observer of the posts above may already have called play(); this second call then returns
  // without effect.
  if (autoplay_ || play_when_ready_) play();
}

void MoviePlayerController::prepareToPlay() {
  // Repeated calls while a probe is under way start no second one.
  if (prepared_ || preparing_) return;
  preparing_ = true;
  if (backend_ == kMovieBackendProbe) startProbe();
}

void MoviePlayerController::startProbe() {
  std::weak_ptr<bool> alive = alive_;
  if (url_.isFileURL()) {
    std::string path = url_.path();
    // The file is read in a later turn of the loop, so the verdict never arrives inside
    // prepareToPlay(). One readable byte is enough, and an empty file fails.
    RunLoop::main().post([this, alive, path] {
      if (alive.expired()) return;
      std::ifstream in(path, std::ios::binary);
      char byte = 0;
      bool ok = static_cast<bool>(in) && static_cast<bool>(in.read(&byte, 1));
      reportProbe(ok);
    });
    return;
  }
  HttpClient& client = client_ ? *client_ : HttpClient::shared();
  bool playlist = asciiLowercase(url_.pathExtension()) == "m3u8";
  auto body = std::make_shared<std::string>();
  auto status = std::make_shared<int>(0);
  HttpEvents ev;
  ev.response = [status](HttpTask&, const UrlResponse& r) { *status = r.statusCode; };
  ev.data = [body, playlist](HttpTask& t, std::string_view b) {
    if (!playlist) return;
    // Only playlists are collected, up to 1 MiB. Failing the task here ends in the fail callback,
    // which reports the probe as failed.
    if (body->size() + b.size() > kPlaylistLimit) t.failWith(UrlError::of(kUrlErrorBadServerResponse));
    else body->append(b);
  };
  ev.fail = [this, alive](HttpTask&, const UrlError&) {
    if (!alive.expired()) reportProbe(false);
  };
  ev.finish = [this, alive, status, body, playlist, &client](HttpTask&) {
    if (alive.expired()) return;
    // The status starts at 0, so a finish without any response counts as a failure too. A partial
    // answer to the ranged request, 206, passes.
    if (*status < 200 || *status > 299) {
      reportProbe(false);
      return;
    }
    if (!playlist) {
      reportProbe(true);
      return;
    }
    auto segment = firstSegment(url_, *body);
    if (!segment) {
      reportProbe(false);
      return;
    }
    UrlRequest seg(*segment, 30);
    seg.setHeader("Range", kProbeRange);
    auto seg_status = std::make_shared<int>(0);
    HttpEvents sev;
    sev.response = [seg_status](HttpTask&, const UrlResponse& r) { *seg_status = r.statusCode; };
    sev.fail = [this, alive](HttpTask&, const UrlError&) {
      if (!alive.expired()) reportProbe(false);
    };
    sev.finish = [this, alive, seg_status](HttpTask&) {
      if (!alive.expired()) reportProbe(*seg_status >= 200 && *seg_status <= 299);
    };
    // The segment's task takes the place of the playlist's, so the destructor cancels whichever is
    // current. The segment is only checked for a good status, even if it is itself a playlist.
    probe_ = client.start(seg, std::move(sev));
  };
  UrlRequest req(url_, 30);
  // A playlist is asked for whole, because its first segment line has to be found in the text.
  if (!playlist) req.setHeader("Range", kProbeRange);
  probe_ = client.start(req, std::move(ev));
}

void MoviePlayerController::play() {
  if (!prepared_) {
    play_when_ready_ = true;
    prepareToPlay();
    return;
  }
  if (playing_since_ >= 0) return;
  // The initial time applies only when starting from stopped; after a pause the banked position is
  // kept.
  if (playback_state_ == kMoviePlaybackStopped && initial_time_ > 0) position_ = initial_time_;
  playing_since_ = RunLoop::main().now();
  setPlaybackState(kMoviePlaybackPlaying);
}

void MoviePlayerController::pause() {
  play_when_ready_ = false;
  if (playing_since_ >= 0) {
    // Banks the time played so far; adding it again is prevented by the reset to -1 on the next
    // line.
    position_ += RunLoop::main().now() - playing_since_;
    playing_since_ = -1;
  }
  if (playback_state_ == kMoviePlaybackPlaying) setPlaybackState(kMoviePlaybackPaused);
}

// Unlike a pause, this drops the position to 0, and it also withdraws a play request still waiting
// for the probe.
void MoviePlayerController::stop() {
  play_when_ready_ = false;
  playing_since_ = -1;
  position_ = 0;
  setPlaybackState(kMoviePlaybackStopped);
}

}  // namespace ui
