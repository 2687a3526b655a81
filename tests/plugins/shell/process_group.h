#pragma once

// What is left of a process group, read from /proc: the shell tests count what a shell and
// its scripts leave behind.

#include <string>
#include <vector>

namespace shelltest {

struct GroupMember {
  int pid = 0;
  char state = '?';  // as in /proc/<pid>/stat: 'Z' for an ended process not yet reaped
  std::string name;
};

// Every process whose process group is pgid, ended-but-unreaped ones included.
std::vector<GroupMember> processes_in_group(int pgid);

// Every process whose parent is ppid, ended-but-unreaped ones included.
std::vector<GroupMember> children_of(int ppid);

// Those of processes_in_group(pgid) that still run (not 'Z').
std::vector<GroupMember> running_in_group(int pgid);

// "pid state name" of each member, for failure messages.
std::string describe(const std::vector<GroupMember>& members);

}  // namespace shelltest
