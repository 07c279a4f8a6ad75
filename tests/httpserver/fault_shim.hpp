// Fails chosen system calls of this test process once, on request, to show what the server
// does when setting up one connection fails. Every other call goes to the C library.
#pragma once

namespace fault {

// The next epoll_ctl(EPOLL_CTL_ADD) fails with errnum.
void FailNextEpollAdd(int errnum);
// Every epoll_ctl(EPOLL_CTL_ADD) fails with errnum until Reset: the user's watches used up.
void FailEpollAdds(int errnum);
// The next setsockopt of TCP_KEEPIDLE fails with errnum: only accepted connections set it.
void FailNextKeepIdle(int errnum);
// Every epoll_create1 fails with errnum until Reset; counts the calls meanwhile.
void FailEpollCreate(int errnum);
int EpollCreateCalls();
// Nothing fails any more; an armed failure not yet taken is dropped, the count starts again.
void Reset();

}  // namespace fault
