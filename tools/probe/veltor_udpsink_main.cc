// veltor_udpsink: holds a UDP port open on every IPv4 address and discards what arrives.

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "common/OptionNumbers.h"
#include "common/PidFile.h"
#include "common/ProcUtils.h"
#include "common/ResourcePerms.h"

namespace {

// Asked for with -h it is an answer (status 0), else the refusal of a bad command line.
int Usage(int status = 255) {
  fputs("Usage : veltor_udpsink [--daemon|-D] [--debug|-d]  [--pidfile|-f=<file>] [--user|-u user]  portnumber   \n",
        stderr);
  return status;
}

// A port is a whole decimal number, 1 to 65535: "80abc" is a typing error, not port 80. Else the refusal,
// the text escaped.
std::string ReadPort(const char* text, int& port) {
  return veltor::utils::options::ParseWholeNumber(text, port, 1, 65535);
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {
      {"daemon", no_argument, nullptr, 'D'},        {"debug", no_argument, nullptr, 'd'},
      {"pidfile", required_argument, nullptr, 'f'}, {"user", required_argument, nullptr, 'u'},
      {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0},
  };
  bool daemon = false, debug = false;
  std::string pidFile, runAs;
  for (int c; (c = getopt_long(argc, argv, "p:hDdf:u:", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'D':
        daemon = true;
        break;
      case 'd':
        debug = true;
        break;
      case 'f':
        pidFile = optarg;
        break;
      case 'u':
        runAs = std::string(optarg) + "." + optarg;
        break;
      case 'h':
        return Usage(0);
      default:  // -p and anything else
        return Usage();
    }
  }
  if (optind >= argc) return Usage();
  int port = 0;
  if (const std::string why = ReadPort(argv[optind], port); !why.empty()) {
    fprintf(stderr, "Invalid UDP port number: %s\n", why.c_str());
    return 255;
  }
  // Made before the detach and filled once the port is bound, so that a PID file that cannot be made, and a
  // port that cannot be bound, end the start where the user sees it; a start that fails takes it away again.
  veltor::utils::proc::CPidFile pid;
  if (!pidFile.empty()) {
    try {
      veltor::utils::proc::CPidFile::Options options;
      options.removeAtEnd = true;
      pid = veltor::utils::proc::CPidFile(pidFile, options);
      fchmod(pid.fd(), 0644);
    } catch (const veltor::utils::proc::PidFileError& e) {
      fprintf(stderr, "Error writing PID File %s : %s\n", pidFile.c_str(), e.reason().c_str());
      return 1;
    }
  }
  if (daemon) {
    // A SIGTERM ends the loop below rather than the process from inside the handler.
    try {
      veltor::utils::proc::WatchStopSignal();
    } catch (const std::exception& e) {
      fprintf(stderr, "%s\n", e.what());
      return 1;
    }
    veltor::utils::proc::daemonize();
  }
  if (debug) printf("Debug mode enabled, will print packets\n");
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    perror("socket");
    return 1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    perror("bind");
    return 1;
  }
  if (debug) printf("Socket bind success to port : %d\n", port);
  if (!runAs.empty()) {
    if (CResourcePerms::Root()) {
      if (debug) printf("Dropping privileges to user : %s\n", runAs.c_str());
      // Serving on with root rights after a failed drop is what -u exists to prevent.
      try {
        CResourcePerms perms(runAs);
        if (!perms.DropPrivileges()) {
          fprintf(stderr, "Unable to drop privileges to %s\n", runAs.c_str());
          return 1;
        }
      } catch (const std::exception& e) {
        fprintf(stderr, "%s : %s\n", e.what(), runAs.c_str());
        return 1;
      }
    } else if (debug) {
      printf("Not started as root , cannot drop privileges to user : %s\n", runAs.c_str());
    }
  }
  try {
    pid.Fill();
  } catch (const veltor::utils::proc::PidFileError& e) {
    fprintf(stderr, "Error writing PID File %s : %s\n", pidFile.c_str(), e.reason().c_str());
    return 1;
  }
  if (daemon) veltor::utils::proc::ReportDaemonReady("udpsink : daemon launched, child lives on\n");
  if (debug) fflush(stdout);
  // Until SIGTERM (with -D): each wake takes what waits, without blocking, and the stop is looked at between
  // datagrams, so that a flood does not hold it off.
  char buffer[4096];
  const int stopFd = veltor::utils::proc::StopSignalFd();
  while (!veltor::utils::proc::StopRequested()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      perror("poll()");
      return 1;
    }
    while (!veltor::utils::proc::StopRequested()) {
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n =
          recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        perror("recvfrom()");
        return 1;
      }
      if (debug) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        printf("Received packet from %s:%d bytes:  %zd\n", text, ntohs(from.sin_port), n);
        fflush(stdout);
      }
    }
  }
  close(fd);
  return 0;  // the PID file goes with `pid`
}
