/* The download-task base record that every kind of engine task (P2SP, BitTorrent, eMule)
 * begins with.
 *
 * Only the name is declared so far: the modules that take a task by pointer (the peer-to-peer
 * task operations, the pipes' owner look-up) compile against it, and the task module completes
 * the record. Engine thread only. */
#ifndef DOWNLOAD_TASK_H
#define DOWNLOAD_TASK_H

struct download_task;

#endif
