// Test control over thread creation: this executable's pthread_create wraps the
// system's, so a test can make one start fail and see whether the threads that
// did start have ended.
#pragma once

namespace kezotest {

// The next `allowedStarts` thread starts succeed and the one after fails with
// EAGAIN; later starts succeed again.
void failThreadStartAfter(int allowedStarts);

// Threads started through pthread_create, and those whose start routine returned.
int threadsStarted();
int threadsFinished();

}  // namespace kezotest
