// veltor_udpsink: holds a UDP port open on every IPv4 address and discards what arrives.

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "common/ProcUtils.h"
#include "common/ResourcePerms.h"

namespace {

int Usage() {
  fputs("Usage : veltor_udpsink [--daemon|-D] [--debug|-d]  [--pidfile|-f=<file>] [--user|-u user]  portnumber   \n",
        stderr);
  return 255;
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
      default:  // -h, -p and anything else
        return Usage();
    }
  }
  if (optind >= argc) return Usage();
  const int port = atoi(argv[optind]);
  if (port < 1 || port > 65535) {
    fprintf(stderr, "Invalid UDP port number %s\n", argv[optind]);
    return 255;
  }
  if (daemon) {
    printf("udpsink : daemon launched, child lives on\n");
    fflush(stdout);
    veltor::utils::proc::daemonize();
  }
  if (!pidFile.empty()) {
    if (FILE* f = fopen(pidFile.c_str(), "w")) {
      fprintf(f, "%d", static_cast<int>(getpid()));
      fclose(f);
    } else {
      fputs("Error writing PID File\n", stderr);
    }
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
  if (debug) fflush(stdout);
  char buffer[4096];
  for (;;) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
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
