/*
 * Turns errno values into fixed wording and builds file errors from it. The table is one switch
 * from number to literal, so the text does not vary with the locale as that of strerror can.
 * pathError puts the operation and the path in front of that wording. Both functions take the
 * errno value as an argument and do not read errno, so a caller has to save it before another
 * library call can change it.
 */
#include "support/os_error.h"

#include <cerrno>

namespace support {

// The case labels must have distinct values: where Linux gives one number two names, only one of
// them can be listed, and the second would not compile.
std::string osErrorText(int err) {
  switch (err) {
    case EPERM: return "operation not permitted";
    case ENOENT: return "no such file or directory";
    case ESRCH: return "no such process";
    case EINTR: return "interrupted system call";
    case EIO: return "input/output error";
    case ENXIO: return "no such device or address";
    case E2BIG: return "argument list too long";
    case ENOEXEC: return "exec format error";
    case EBADF: return "bad file descriptor";
    case ECHILD: return "no child processes";
    // EWOULDBLOCK has the same value on Linux, so a read or write that would block on a
    // non-blocking socket also gets this text.
    case EAGAIN: return "resource temporarily unavailable";
    case ENOMEM: return "cannot allocate memory";
    case EACCES: return "permission denied";
    case EFAULT: return "bad address";
    case ENOTBLK: return "block device required";
    case EBUSY: return "device or resource busy";
    case EEXIST: return "file exists";
    case EXDEV: return "invalid cross-device link";
    case ENODEV: return "no such device";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case EINVAL: return "invalid argument";
    // This is the limit of the whole system; EMFILE below is the limit of the one process, which
    // RLIMIT_NOFILE sets.
    case ENFILE: return "too many open files in system";
    case EMFILE: return "too many open files";
    case ENOTTY: return "inappropriate ioctl for device";
    case ETXTBSY: return "text file busy";
    case EFBIG: return "file too large";
    case ENOSPC: return "no space left on device";
    case ESPIPE: return "illegal seek";
    case EROFS: return "read-only file system";
    case EMLINK: return "too many links";
    // Seen when writing to a pipe whose reader has gone, provided SIGPIPE is ignored; with its
    // default action the signal would end the process first.
    case EPIPE: return "broken pipe";
    case EDOM: return "numerical argument out of domain";
    case ERANGE: return "numerical result out of range";
    // On x86 Linux this is another name for EDEADLK, so both share the one label.
    case EDEADLOCK: return "resource deadlock avoided";
    case ENAMETOOLONG: return "file name too long";
    case ENOLCK: return "no locks available";
    case ENOSYS: return "function not implemented";
    case ENOTEMPTY: return "directory not empty";
    case ELOOP: return "too many levels of symbolic links";
    case ENOMSG: return "no message of desired type";
    case EIDRM: return "identifier removed";
    // Many names from here on are not in POSIX, so the table needs the errno header of Linux to
    // compile.
    case ECHRNG: return "channel number out of range";
    case EL2NSYNC: return "level 2 not synchronized";
    case EL3HLT: return "level 3 halted";
    case EL3RST: return "level 3 reset";
    case ELNRNG: return "link number out of range";
    case EUNATCH: return "protocol driver not attached";
    case ENOCSI: return "no CSI structure available";
    case EL2HLT: return "level 2 halted";
    case EBADE: return "invalid exchange";
    case EBADR: return "invalid request descriptor";
    case EXFULL: return "exchange full";
    case ENOANO: return "no anode";
    case EBADRQC: return "invalid request code";
    case EBADSLT: return "invalid slot";
    case EBFONT: return "bad font file format";
    case ENOSTR: return "device not a stream";
    case ENODATA: return "no data available";
    case ETIME: return "timer expired";
    case ENOSR: return "out of streams resources";
    case ENONET: return "machine is not on the network";
    case ENOPKG: return "package not installed";
    case EREMOTE: return "object is remote";
    case ENOLINK: return "link has been severed";
    case EADV: return "advertise error";
    case ESRMNT: return "srmount error";
    case ECOMM: return "communication error on send";
    case EPROTO: return "protocol error";
    case EMULTIHOP: return "multihop attempted";
    // The first letter is lowered even in an abbreviation; capitals further on, as in "XENIX" or
    // "I/O" below, stay.
    case EDOTDOT: return "rFS specific error";
    case EBADMSG: return "bad message";
    case EOVERFLOW: return "value too large for defined data type";
    case ENOTUNIQ: return "name not unique on network";
    case EBADFD: return "file descriptor in bad state";
    case EREMCHG: return "remote address changed";
    case ELIBACC: return "can not access a needed shared library";
    case ELIBBAD: return "accessing a corrupted shared library";
    case ELIBSCN: return ".lib section in a.out corrupted";
    case ELIBMAX: return "attempting to link in too many shared libraries";
    case ELIBEXEC: return "cannot exec a shared library directly";
    case EILSEQ: return "invalid or incomplete multibyte or wide character";
    // The kernel uses this value internally to restart a call, so a program rarely sees it.
    case ERESTART: return "interrupted system call should be restarted";
    case ESTRPIPE: return "streams pipe error";
    case EUSERS: return "too many users";
    case ENOTSOCK: return "socket operation on non-socket";
    case EDESTADDRREQ: return "destination address required";
    case EMSGSIZE: return "message too long";
    case EPROTOTYPE: return "protocol wrong type for socket";
    case ENOPROTOOPT: return "protocol not available";
    case EPROTONOSUPPORT: return "protocol not supported";
    case ESOCKTNOSUPPORT: return "socket type not supported";
    // EOPNOTSUPP is the same number on Linux and so gets this text too.
    case ENOTSUP: return "operation not supported";
    case EPFNOSUPPORT: return "protocol family not supported";
    case EAFNOSUPPORT: return "address family not supported by protocol";
    case EADDRINUSE: return "address already in use";
    case EADDRNOTAVAIL: return "cannot assign requested address";
    case ENETDOWN: return "network is down";
    case ENETUNREACH: return "network is unreachable";
    case ENETRESET: return "network dropped connection on reset";
    case ECONNABORTED: return "software caused connection abort";
    case ECONNRESET: return "connection reset by peer";
    case ENOBUFS: return "no buffer space available";
    case EISCONN: return "transport endpoint is already connected";
    case ENOTCONN: return "transport endpoint is not connected";
    case ESHUTDOWN: return "cannot send after transport endpoint shutdown";
    case ETOOMANYREFS: return "too many references: cannot splice";
    case ETIMEDOUT: return "connection timed out";
    case ECONNREFUSED: return "connection refused";
    case EHOSTDOWN: return "host is down";
    case EHOSTUNREACH: return "no route to host";
    case EALREADY: return "operation already in progress";
    // For a non-blocking connect this means that the attempt has started, not that it has failed.
    case EINPROGRESS: return "operation now in progress";
    case ESTALE: return "stale file handle";
    case EUCLEAN: return "structure needs cleaning";
    case ENOTNAM: return "not a XENIX named type file";
    case ENAVAIL: return "no XENIX semaphores available";
    case EISNAM: return "is a named type file";
    case EREMOTEIO: return "remote I/O error";
    case EDQUOT: return "disk quota exceeded";
    case ENOMEDIUM: return "no medium found";
    case EMEDIUMTYPE: return "wrong medium type";
    case ECANCELED: return "operation canceled";
    case ENOKEY: return "required key not available";
    case EKEYEXPIRED: return "key has expired";
    case EKEYREVOKED: return "key has been revoked";
    case EKEYREJECTED: return "key was rejected by service";
    case EOWNERDEAD: return "owner died";
    case ENOTRECOVERABLE: return "state not recoverable";
    case ERFKILL: return "operation not possible due to RF-kill";
    // Zero lands here too and gives "errno 0". So does a negated value: -2 gives "errno -2" and
    // not the text of ENOENT, so the number must be passed as errno holds it.
    default: return "errno " + std::to_string(err);
  }
}

// The separators are added whatever the parts hold: "open" with an empty path and EACCES gives
// "open : permission denied".
Error pathError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += osErrorText(err);
  // The code is the same for each errno value and the number is not handed on, so only the wording
  // tells one cause from another.
  return Error(std::move(text), ErrorCode::kOs);
}

}  // namespace support
