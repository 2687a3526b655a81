// The engine's /proc reader: each file as a list of labelled numbers (formats in sdk/engine.h).
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "sdk/engine.h"

namespace {

struct Parsed {
  std::vector<std::string> labels;
  std::vector<double> values;
  void add(std::string label, double value) {
    labels.push_back(std::move(label));
    values.push_back(value);
  }
};

std::vector<std::string> split_lines(const std::string& content) {
  std::vector<std::string> lines;
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

// The words before the colon of a "key: value" line, joined by single blanks ("physical id").
std::string key_before(const std::string& line, size_t colon) {
  std::string key;
  for (const auto& word : split_words(line.substr(0, colon))) key += (key.empty() ? "" : " ") + word;
  return key;
}

bool to_number(const std::string& word, double& value) {
  if (word.empty()) return false;
  char* end = nullptr;
  value = std::strtod(word.c_str(), &end);
  return end != word.c_str() && *end == '\0';
}

std::string strip_colon(std::string word) {
  if (!word.empty() && word.back() == ':') word.pop_back();
  return word;
}

void parse_stat(const std::string& content, Parsed& out) {
  static const char* const kCpuFields[] = {"user", "nice", "system", "idle", "iowait",
                                           "irq", "softirq", "steal", "guest", "guest_nice"};
  for (const auto& line : split_lines(content)) {
    auto words = split_words(line);
    if (words.size() < 2) continue;
    double value;
    if (words[0].compare(0, 3, "cpu") == 0) {
      for (size_t i = 1; i < words.size() && i <= 10; ++i)
        if (to_number(words[i], value)) out.add(words[0] + "." + kCpuFields[i - 1], value);
    } else if (to_number(words[1], value)) {
      out.add(words[0], value);  // intr and softirq: their first number is the total
    }
  }
}

void parse_interrupts(const std::string& content, Parsed& out) {
  auto lines = split_lines(content);
  if (lines.empty()) return;
  size_t cpus = split_words(lines[0]).size();
  for (size_t l = 1; l < lines.size(); ++l) {
    auto words = split_words(lines[l]);
    if (words.empty() || words[0].back() != ':') continue;
    double sum = 0, value;
    size_t counted = 0;
    for (size_t i = 1; i < words.size() && counted < cpus && to_number(words[i], value); ++i, ++counted) sum += value;
    if (counted > 0) out.add(strip_colon(words[0]), sum);
  }
}

void parse_header_pairs(const std::string& content, Parsed& out) {
  auto lines = split_lines(content);
  for (size_t l = 0; l + 1 < lines.size(); l += 2) {
    auto names = split_words(lines[l]);
    auto values = split_words(lines[l + 1]);
    if (names.empty() || values.empty() || names[0] != values[0]) continue;
    std::string group = strip_colon(names[0]);
    double value;
    for (size_t i = 1; i < names.size() && i < values.size(); ++i)
      if (to_number(values[i], value)) out.add(group + "." + names[i], value);
  }
}

void parse_sockstat(const std::string& content, Parsed& out) {
  for (const auto& line : split_lines(content)) {
    auto words = split_words(line);
    if (words.empty()) continue;
    std::string group = strip_colon(words[0]);
    double value;
    for (size_t i = 1; i + 1 < words.size(); i += 2)
      if (to_number(words[i + 1], value)) out.add(group + "." + words[i], value);
  }
}

void parse_net_dev(const std::string& content, Parsed& out) {
  static const char* const kFields[] = {"rx_bytes", "rx_packets", "rx_errs", "rx_drop", "rx_fifo", "rx_frame",
                                        "rx_compressed", "rx_multicast", "tx_bytes", "tx_packets", "tx_errs",
                                        "tx_drop", "tx_fifo", "tx_colls", "tx_carrier", "tx_compressed"};
  for (const auto& line : split_lines(content)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto name_words = split_words(line.substr(0, colon));
    if (name_words.size() != 1) continue;
    auto words = split_words(line.substr(colon + 1));
    double value;
    for (size_t i = 0; i < words.size() && i < 16; ++i)
      if (to_number(words[i], value)) out.add(name_words[0] + "." + kFields[i], value);
  }
}

void parse_diskstats(const std::string& content, Parsed& out) {
  static const char* const kFields[] = {
      "reads_completed", "reads_merged", "sectors_read", "time_reading_ms", "writes_completed",
      "writes_merged", "sectors_written", "time_writing_ms", "ios_in_progress", "time_io_ms",
      "weighted_time_io_ms", "discards_completed", "discards_merged", "sectors_discarded",
      "time_discarding_ms", "flushes_completed", "time_flushing_ms"};
  for (const auto& line : split_lines(content)) {
    auto words = split_words(line);
    if (words.size() < 4) continue;
    double value;
    for (size_t i = 3; i < words.size(); ++i) {
      if (!to_number(words[i], value)) continue;
      size_t field = i - 3;
      std::string name = field < 17 ? kFields[field] : "field" + std::to_string(field + 1);
      out.add(words[2] + "." + name, value);
    }
  }
}

void parse_key_value(const std::string& content, Parsed& out) {
  for (const auto& line : split_lines(content)) {
    size_t colon = line.find(':');
    std::vector<std::string> words;
    std::string key;
    if (colon != std::string::npos) {
      key = key_before(line, colon);
      if (key.empty()) continue;
      words = split_words(line.substr(colon + 1));
    } else {
      words = split_words(line);
      if (words.empty()) continue;
      key = words[0];
      words.erase(words.begin());
    }
    double value;
    if (!words.empty() && to_number(words[0], value)) out.add(key, value);
  }
}

Parsed parse(const std::string& path, const std::string& content) {
  Parsed out;
  if (path == "/proc/stat") {
    parse_stat(content, out);
  } else if (path == "/proc/interrupts" || path == "/proc/softirqs") {
    parse_interrupts(content, out);
  } else if (path == "/proc/net/netstat" || path == "/proc/net/snmp") {
    parse_header_pairs(content, out);
  } else if (path == "/proc/net/sockstat" || path == "/proc/net/sockstat6") {
    parse_sockstat(content, out);
  } else if (path == "/proc/net/dev") {
    parse_net_dev(content, out);
  } else if (path == "/proc/diskstats") {
    parse_diskstats(content, out);
  } else {
    parse_key_value(content, out);
  }
  return out;
}

int64_t cpuinfo_value(const std::string& content, const std::string& key) {
  std::set<std::string> sockets;
  std::set<std::pair<std::string, std::string>> cores;
  int64_t cpus = 0;
  std::string physical = "0";
  for (const auto& line : split_lines(content)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = key_before(line, colon);
    auto values = split_words(line.substr(colon + 1));
    std::string value = values.empty() ? "" : values[0];
    if (name == "processor") {
      ++cpus;
    } else if (name == "physical id") {
      physical = value;
      sockets.insert(value);
    } else if (name == "core id") {
      cores.emplace(physical, value);
    }
  }
  if (key == "num_sockets") return sockets.empty() ? 1 : static_cast<int64_t>(sockets.size());
  if (key == "num_cpus") return cpus;
  if (key == "num_cores") return cores.empty() ? 1 : static_cast<int64_t>(cores.size());
  throw RuntimeException("ProcFS: no value " + key + " in /proc/cpuinfo");
}

}  // namespace

struct ProcFS::Impl {
  std::map<std::pair<std::string, std::string>, int64_t> cache;
};

ProcFS::ProcFS() : impl_(new Impl) {}
ProcFS::~ProcFS() { delete impl_; }

std::vector<double> ProcFS::get_v(std::string path) { return parse(path, g_pfs.read(path)).values; }

std::vector<std::string> ProcFS::get_v_labels(std::string path) { return parse(path, g_pfs.read(path)).labels; }

int64_t ProcFS::get_cached_value(std::string path, std::string key) {
  auto slot = std::make_pair(path, key);
  auto found = impl_->cache.find(slot);
  if (found != impl_->cache.end()) return found->second;
  std::string content = g_pfs.read(path);
  int64_t value;
  if (path == "/proc/cpuinfo") {
    value = cpuinfo_value(content, key);
  } else {
    Parsed parsed = parse(path, content);
    size_t i = 0;
    while (i < parsed.labels.size() && parsed.labels[i] != key) ++i;
    if (i == parsed.labels.size()) throw RuntimeException("ProcFS: no value " + key + " in " + path);
    value = static_cast<int64_t>(parsed.values[i]);
  }
  impl_->cache.emplace(std::move(slot), value);
  return value;
}
