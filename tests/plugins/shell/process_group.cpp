/*
 * Lists processes by scanning the numeric entries of /proc and parsing the stat line of each one.
 * processes_in_group and children_of differ only in the predicate they hand to processes_where,
 * which receives the parent pid and the process group of each process. running_in_group filters
 * the group's list by state, and describe turns any list into text for failure messages. Nothing
 * is cached: every call reads /proc afresh, so two calls can see different processes.
 */
#include "process_group.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace shelltest {

namespace {

// Every process for which keep(ppid, pgrp) holds.
template <typename Keep>
std::vector<GroupMember> processes_where(Keep keep) {
  std::vector<GroupMember> members;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return members;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Skips entries such as "self" whose names are not wholly a decimal number.
    if (end == entry->d_name || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;  // ended meanwhile
    // "pid (name) state ppid pgrp ...": the name may hold blanks and parentheses.
    auto open = stat.find('('), close = stat.rfind(')');
    // The fields are read from after the last ')', so a name like "a) b" cannot shift state, ppid
    // and pgrp.
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = '?';
    long ppid = 0, group = 0;
    if (!(rest >> state >> ppid >> group) || !keep(ppid, group)) continue;
    members.push_back({static_cast<int>(pid), state, stat.substr(open + 1, close - open - 1)});
  }
  ::closedir(proc);
  return members;
}

}  // namespace

std::vector<GroupMember> processes_in_group(int pgid) {
  return processes_where([pgid](long, long group) { return group == pgid; });
}

std::vector<GroupMember> children_of(int ppid) {
  return processes_where([ppid](long parent, long) { return parent == ppid; });
}

std::vector<GroupMember> running_in_group(int pgid) {
  std::vector<GroupMember> running;
  for (const auto& member : processes_in_group(pgid)) {
    if (member.state != 'Z') running.push_back(member);
  }
  return running;
}

std::string describe(const std::vector<GroupMember>& members) {
  std::string text;
  for (const auto& m : members) text += std::to_string(m.pid) + " " + m.state + " " + m.name + "\n";
  // An empty list gives "(none)" rather than an empty failure message.
  return text.empty() ? "(none)" : text;
}

}  // namespace shelltest
