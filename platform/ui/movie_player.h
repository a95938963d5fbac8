// The movie player controller of the stand-in UI.
//
// Nothing is decoded or shown. A controller is made for a URL (none without one) and keeps the
// values the platform's has: content URL, source type (0 unknown, 1 file, 2 streaming),
// control style (0 none, 1 embedded, 2 full screen), a view with a background view, load state
// (bits: 1 playable, 2 playthrough OK), playback state (0 stopped, 1 playing, 2 paused),
// initial playback time, autoplay, use of the application's audio session, prepared-to-play and
// the media types (1 video, 2 audio only). It posts the platform's four notifications on the
// default centre, each only on a change: load state changed, playback state changed, playback
// did finish (user info "MPMoviePlayerPlaybackDidFinishReasonUserInfoKey": 0 ended, 1 error,
// 2 user exited; "error": the UrlError, code -11828 "cannot open"), prepared-to-play changed.
//
// What happens on prepareToPlay comes from a backend: the probe (the default) checks that the
// media can be read: a file URL is opened and read, a network URL gets a ranged GET (the cookie
// store's cookies go with it), an .m3u8 playlist is fetched and then the first segment it names.
// Success makes the player playable and playthrough OK and turns source type 0 into 1 for a file
// URL and 2 otherwise; failure finishes with reason 1 and -11828. The scripted backend does
// nothing: the test reports states and finishes itself. Playing advances the position on the
// main run loop's clock.
//
// Threads: main thread only (the probe's fetches run on the HTTP client's workers).
#pragma once

#include <memory>
#include <string>

#include "platform/ui/http_client.h"
#include "platform/ui/url.h"
#include "platform/ui/view.h"

namespace ui {

inline constexpr const char* kMoviePlayerLoadStateDidChangeNotification =
    "MPMoviePlayerLoadStateDidChangeNotification";
inline constexpr const char* kMoviePlayerPlaybackStateDidChangeNotification =
    "MPMoviePlayerPlaybackStateDidChangeNotification";
inline constexpr const char* kMoviePlayerPlaybackDidFinishNotification =
    "MPMoviePlayerPlaybackDidFinishNotification";
inline constexpr const char* kMediaPlaybackIsPreparedToPlayDidChangeNotification =
    "MPMediaPlaybackIsPreparedToPlayDidChangeNotification";
inline constexpr const char* kMoviePlayerFinishReasonKey = "MPMoviePlayerPlaybackDidFinishReasonUserInfoKey";
inline constexpr const char* kMoviePlayerErrorKey = "error";
inline constexpr int kMovieErrorCannotOpen = -11828;

enum MovieSourceType { kMovieSourceUnknown = 0, kMovieSourceFile = 1, kMovieSourceStreaming = 2 };
enum MovieControlStyle { kMovieControlNone = 0, kMovieControlEmbedded = 1, kMovieControlFullscreen = 2 };
enum MovieLoadState { kMovieLoadUnknown = 0, kMovieLoadPlayable = 1, kMovieLoadPlaythroughOK = 2 };
enum MoviePlaybackState { kMoviePlaybackStopped = 0, kMoviePlaybackPlaying = 1, kMoviePlaybackPaused = 2 };
enum MovieFinishReason { kMovieFinishEnded = 0, kMovieFinishError = 1, kMovieFinishUserExited = 2 };
enum MovieMediaType { kMovieMediaNone = 0, kMovieMediaVideo = 1, kMovieMediaAudio = 2 };
enum MovieBackend { kMovieBackendProbe = 0, kMovieBackendScripted = 1 };

class MoviePlayerController : public std::enable_shared_from_this<MoviePlayerController> {
 public:
  // None for an empty URL.
  static std::shared_ptr<MoviePlayerController> make(const Url& url, int backend = kMovieBackendProbe,
                                                     HttpClient* client = nullptr);
  ~MoviePlayerController();
  MoviePlayerController(const MoviePlayerController&) = delete;
  MoviePlayerController& operator=(const MoviePlayerController&) = delete;

  const Url& contentURL() const { return url_; }
  void setContentURL(const Url& u) { url_ = u; }
  int movieSourceType() const { return source_type_; }
  void setMovieSourceType(int t) { source_type_ = t; }
  int controlStyle() const { return control_style_; }
  void setControlStyle(int s) { control_style_ = s; }
  const ViewRef& view() const { return view_; }
  const ViewRef& backgroundView() const { return background_; }
  int loadState() const { return load_state_; }
  int playbackState() const { return playback_state_; }
  double initialPlaybackTime() const { return initial_time_; }
  void setInitialPlaybackTime(double t) { initial_time_ = t; }
  bool shouldAutoplay() const { return autoplay_; }
  void setShouldAutoplay(bool a) { autoplay_ = a; }
  bool useApplicationAudioSession() const { return app_audio_; }
  void setUseApplicationAudioSession(bool u) { app_audio_ = u; }
  bool isPreparedToPlay() const { return prepared_; }
  int movieMediaTypes() const { return media_types_; }
  // Seconds played, on the main loop's clock.
  double currentPlaybackTime() const;

  void prepareToPlay();
  void play();
  void pause();
  void stop();

  // What a backend reports (the scripted backend's test calls them itself). Each posts its
  // notification only when the value changes.
  void reportLoadState(int state);
  void reportPreparedToPlay(bool prepared);
  void reportMediaTypes(int types) { media_types_ = types; }
  void reportFinished(int reason, int error_code = 0);
  // The probe's verdict: success makes it playable (and plays when autoplay is on).
  void reportProbe(bool ok);

 private:
  MoviePlayerController() = default;
  void setPlaybackState(int s);
  void startProbe();

  Url url_;
  int backend_ = kMovieBackendProbe;
  HttpClient* client_ = nullptr;
  int source_type_ = kMovieSourceUnknown;
  int control_style_ = kMovieControlFullscreen;
  ViewRef view_, background_;
  int load_state_ = kMovieLoadUnknown;
  int playback_state_ = kMoviePlaybackStopped;
  double initial_time_ = 0;
  bool autoplay_ = true;
  bool app_audio_ = true;
  bool prepared_ = false;
  bool preparing_ = false;
  bool play_when_ready_ = false;
  int media_types_ = kMovieMediaNone;
  double position_ = 0;       // at the last start or pause
  double playing_since_ = -1;  // clock time playing began, -1 when not playing
  std::shared_ptr<HttpTask> probe_;
  std::shared_ptr<bool> alive_;
};

}  // namespace ui
