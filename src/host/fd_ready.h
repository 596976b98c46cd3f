#pragma once
// Standard input and output are the parent's descriptors, and the parent
// may hand them over in non-blocking mode.  A read or write that finds
// nothing to do yet (EAGAIN) waits here and is then tried again.
namespace tessaro {

// True for the error numbers a non-blocking descriptor gives when it would
// block.
bool would_block(int error_number);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), or reports an
// error or hang-up, which the next read or write then meets.  Returns 0, or
// the error number of a failed poll.
int wait_until_ready(int fd, short events);

}  // namespace tessaro
