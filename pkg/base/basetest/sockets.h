// Test support: the TCP sockets this process holds towards a port, by state, read from
// /proc (Linux). For tests that must show a socket was closed, not only forgotten.
//
//   EXPECT_TRUE(basetest::Eventually([&] { return basetest::SocketsTo(port).empty(); }));
//   EXPECT_EQ(basetest::SocketsTo(port).count(basetest::kCloseWait), 0u);
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace velto::basetest {

// The kernel's numbers for the TCP states (include/net/tcp_states.h).
inline constexpr int kEstablished = 0x01;
inline constexpr int kCloseWait = 0x08;

// The sockets this process has open whose remote end is port `port` on any address, counted
// by TCP state. A socket the process closed is not among them, whatever its state.
inline std::multiset<int> SocketsTo(int port) {
  std::set<unsigned long> inodes;  // of the sockets among this process's descriptors
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      char target[64];
      std::string path = std::string("/proc/self/fd/") + entry->d_name;
      ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    closedir(dir);
  }
  std::multiset<int> states;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode)) {
        continue;
      }
      size_t colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoi(remote.substr(colon + 1), nullptr, 16) != port) continue;
      if (inodes.count(inode) == 0) continue;
      states.insert(std::stoi(state, nullptr, 16));
    }
  }
  return states;
}

}  // namespace velto::basetest
