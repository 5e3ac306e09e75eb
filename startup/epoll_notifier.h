// The process's Tcl notifier: each thread that waits for events sleeps in an
// epoll set of its own, which holds its file handlers and the eventfd other
// threads alert it through.
//
// Tcl's threaded Unix notifier puts a waiting thread to sleep on a condition
// variable while a notifier thread of its own selects on every thread's
// descriptors, so a ready descriptor wakes two threads. Here it wakes the
// one that waits for it, which can then read the descriptor itself.
#pragma once

namespace tmsh::kit {

// Makes the notifier Tcl's for the whole process. Before Tcl creates its
// first interpreter (Tcl_SetNotifier must precede every Tcl_InitNotifier).
void InstallEpollNotifier();

}  // namespace tmsh::kit
