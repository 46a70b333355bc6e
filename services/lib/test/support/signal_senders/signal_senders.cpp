// Preloaded into a program that cannot tell who sent it a signal (the
// tests' database front is node, which hides the sender from its
// handlers): for each signal that would stop it, one line says which signal
// came, to which process, from which process and that process's command line
// (or that it has ended), before the program's own handler or the default
// action runs. The lines go to standard error and, when KAVRO_SIGNAL_LOG
// names a file, to its end too.
//
// The program's sigaction() calls for those signals come here: its
// handler is kept and called from this one, and one it leaves at the
// default is ended by the default action still. What the program asks for
// is what it reads back.
//
// Everything that runs in the handler is safe in one: plain system calls on
// stack buffers.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace {

using SigactionFn = int (*)(int, const struct sigaction*, struct sigaction*);

// The signals whose arrival stops a program or that a server handles to stop.
constexpr int kWatched[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM};

bool watched(int sig) {
  for (const int w : kWatched) {
    if (w == sig) return true;
  }
  return false;
}

// What the program asked for, per signal.
struct sigaction g_asked[NSIG];
int g_log = -1;

SigactionFn real_sigaction() {
  static SigactionFn real = reinterpret_cast<SigactionFn>(::dlsym(RTLD_NEXT, "sigaction"));
  return real;
}

// A line assembled on the stack.
struct Line {
  char text[1024];
  std::size_t size = 0;
  void add(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n && size < sizeof text - 1; ++i) text[size++] = s[i];
  }
  void add(const char* s) { add(s, ::strlen(s)); }
  void add_number(long long value, int width = 0) {
    char digits[24];
    int n = 0;
    const bool negative = value < 0;
    unsigned long long v =
        negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n < width) digits[n++] = '0';
    if (negative) add("-", 1);
    while (n > 0) add(&digits[--n], 1);
  }
};

// The time as the front's own log lines give it: 2026-01-31T12:00:00.000Z.
void add_time(Line& line) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long seconds = now.tv_sec;
  long long days = seconds / 86400;
  const long long in_day = seconds % 86400;
  // Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
  days += 719468;
  const long long era = days / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  line.add_number(year, 4);
  line.add("-");
  line.add_number(month, 2);
  line.add("-");
  line.add_number(day, 2);
  line.add("T");
  line.add_number(in_day / 3600, 2);
  line.add(":");
  line.add_number(in_day / 60 % 60, 2);
  line.add(":");
  line.add_number(in_day % 60, 2);
  line.add(".");
  line.add_number(now.tv_nsec / 1000000, 3);
  line.add("Z");
}

// A process's command line, its words parted by spaces; false when it can
// no longer be read (the process has ended).
bool add_command_line(Line& line, pid_t pid) {
  Line path;
  path.add("/proc/");
  path.add_number(pid);
  path.add("/cmdline");
  path.text[path.size] = '\0';
  const int fd = ::open(path.text, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char words[512];
  const ssize_t n = ::read(fd, words, sizeof words);
  ::close(fd);
  if (n <= 0) return false;
  std::size_t end = static_cast<std::size_t>(n);
  while (end > 0 && words[end - 1] == '\0') --end;
  for (std::size_t i = 0; i < end; ++i) {
    if (words[i] == '\0') words[i] = ' ';
  }
  line.add(words, end);
  if (static_cast<std::size_t>(n) == sizeof words) line.add(" …");
  return true;
}

void tell(int sig, const siginfo_t* info) {
  Line line;
  add_time(line);
  line.add(" SIGNAL SIG");
  const char* name = ::sigabbrev_np(sig);
  line.add(name != nullptr ? name : "?");
  line.add(" came to pid ");
  line.add_number(::getpid());
  // SI_USER, SI_QUEUE and SI_TKILL are a process's kill, sigqueue, tgkill.
  if (info != nullptr && info->si_code <= 0 && info->si_code != SI_KERNEL) {
    line.add(" from pid ");
    line.add_number(info->si_pid);
    line.add(" (uid ");
    line.add_number(info->si_uid);
    line.add("): ");
    if (!add_command_line(line, info->si_pid)) line.add("a process that has ended since");
  } else {
    line.add(" from the kernel");
  }
  line.add("\n");
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.text, line.size);
  if (g_log >= 0) written = ::write(g_log, line.text, line.size);
}

void on_signal(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  tell(sig, info);
  struct sigaction& asked = g_asked[sig];
  if (asked.sa_handler == SIG_DFL) {
    // The default action, as the program left it: ended by the signal still.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    real_sigaction()(sig, &plain, nullptr);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
    ::raise(sig);
  } else if (asked.sa_handler != SIG_IGN) {
    const bool once = (asked.sa_flags & SA_RESETHAND) != 0;
    if ((asked.sa_flags & SA_SIGINFO) != 0) {
      const auto handler = asked.sa_sigaction;
      if (once) asked.sa_handler = SIG_DFL;
      handler(sig, info, context);
    } else {
      const auto handler = asked.sa_handler;
      if (once) asked.sa_handler = SIG_DFL;
      handler(sig);
    }
  }
  errno = saved;
}

// Puts this file's handler in front of what the program asked for, unless it
// asked to ignore the signal.
int install(int sig, const struct sigaction& asked) {
  if (asked.sa_handler == SIG_IGN) return real_sigaction()(sig, &asked, nullptr);
  struct sigaction ours = asked;
  ours.sa_sigaction = on_signal;
  ours.sa_flags = (asked.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
  return real_sigaction()(sig, &ours, nullptr);
}

__attribute__((constructor)) void start() {
  if (const char* path = ::getenv("KAVRO_SIGNAL_LOG"); path != nullptr && *path != '\0') {
    g_log = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  for (const int sig : kWatched) {
    if (real_sigaction()(sig, nullptr, &g_asked[sig]) != 0) continue;
    (void)install(sig, g_asked[sig]);
  }
}

}  // namespace

extern "C" int sigaction(int sig, const struct sigaction* act, struct sigaction* old) noexcept {
  if (sig <= 0 || sig >= NSIG || !watched(sig)) return real_sigaction()(sig, act, old);
  const struct sigaction before = g_asked[sig];
  if (act != nullptr) {
    // Kept first: a signal that comes as the handler goes in finds it.
    g_asked[sig] = *act;
    if (install(sig, *act) != 0) {
      const int failed = errno;
      g_asked[sig] = before;
      errno = failed;
      return -1;
    }
  }
  if (old != nullptr) *old = before;
  return 0;
}

// signal() as the C library gives it (a handler that stays, calls
// restarted), through the sigaction() above.
extern "C" sighandler_t signal(int sig, sighandler_t handler) noexcept {
  struct sigaction act {};
  act.sa_handler = handler;
  act.sa_flags = SA_RESTART;
  sigemptyset(&act.sa_mask);
  sigaddset(&act.sa_mask, sig);
  struct sigaction old {};
  if (sigaction(sig, &act, &old) != 0) return SIG_ERR;
  return old.sa_handler;
}
