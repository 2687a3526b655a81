/*
 * Loads a settings file in a fixed order: a permission check, a read capped at
 * MaxSettingsFileSize, one YAML parse, decoding into a Config, then the workload key check and
 * rules over the same parsed tree, and only then the legacy run conversion. Save and SavePrivate
 * share the encoder and the size check. Save writes in place with open and a write loop, while
 * SavePrivate creates the directory and hands the text to an atomic write.
 */
#include "settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "settings/keycheck.h"
#include "settings/record_io.h"
#include "utils/file.h"
#include "utils/paths.h"
#include "yaml/yaml_tree.h"

namespace settings {

std::string Global::WorkDirectory() const { return OutDirectory.empty() ? utils::WorkDirectory() : OutDirectory; }

std::string WorkDirectory(const Config& config) { return config.GlobalSettings.WorkDirectory(); }

LoadResult Load(const std::string& path) {
  LoadResult out;
  // The permission check comes first, so a missing or unreadable file reports a permissions error
  // rather than a read error.
  if (utils::Error err = utils::CheckPermissions(path)) {
    out.err = utils::Error::Format("settings file %s: permissions error: %s", path.c_str(), err.text().c_str());
    return out;
  }
  // The file is read and parsed once; the workload reading and the key check work on the same
  // tree, so every pass sees the same content.
  std::string text;
  if (utils::Error err = utils::ReadSmallFile(path, text, MaxSettingsFileSize)) {
    out.err = err;
    return out;
  }
  yamltree::ParseResult parsed = yamltree::Parse(text);
  if (parsed.err) {
    out.err = ToYamlSyntaxErrorForText(path, text, parsed.err);
    return out;
  }
  Config config;
  recordio::DecodeConfig(*parsed.root, config, parsed.problems);
  // The problems list also holds the duplicate keys Parse found, so shape errors and duplicate-key
  // errors come out together, sorted by line.
  if (!parsed.problems.ok()) {
    out.err = ToYamlSyntaxErrorForText(path, text, parsed.problems.Result());
    return out;
  }
  if (config.Workload) {
    // Validation must see the keys as written, so it runs before SupportLegacySyntax: a run block
    // built next to start_command would trip the 'can not be used along with run' rule.
    ValidationResponse response = validateWithTree(*config.Workload, path, *parsed.root);
    if (!response.IsValid()) {
      out.err = utils::Error(response.Error());
      return out;
    }
    config.Workload->SupportLegacySyntax();
  }
  out.config = std::move(config);
  return out;
}

namespace {

utils::Error writeAll(int fd, const std::string& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than asked; the loop resumes at done, and EINTR retries without
    // moving it.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::Error("write " + path + ": " + utils::ErrnoText(errno));
    }
    done += static_cast<size_t>(n);
  }
  return utils::Error();
}

// A file that Load would refuse is not written: nothing could read it back, and it would stay
// in the way of every later load.
utils::Error checkLoadable(const std::string& text, const std::string& path) {
  if (text.size() <= MaxSettingsFileSize) return {};
  return utils::Error::Format("write %s: the record takes %zu bytes, more than the %zu a settings file may have",
                              path.c_str(), text.size(), MaxSettingsFileSize);
}

}  // namespace

utils::Error Config::Save(const std::string& path) const {
  std::string text;
  if (utils::Error err = recordio::EncodeConfig(*this, text)) return err;
  if (utils::Error err = checkLoadable(text, path)) return err;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return utils::Error("open " + path + ": " + utils::ErrnoText(errno));
  utils::Error err = writeAll(fd, text, path);
  // The close always happens; its error is kept only when the write succeeded, so the first
  // failure is the one returned.
  if (::close(fd) != 0 && !err) err = utils::Error("close " + path + ": " + utils::ErrnoText(errno));
  return err;
}

utils::Error Config::SavePrivate(const std::string& path) const {
  std::string text;
  if (utils::Error err = recordio::EncodeConfig(*this, text)) return err;
  if (utils::Error err = checkLoadable(text, path)) return err;
  const std::string dir = utils::DirName(path);
  // Only the last path component is created; an existing directory is accepted and keeps its mode.
  if (!dir.empty() && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return utils::Error("mkdir " + dir + ": " + utils::ErrnoText(errno));
  }
  return utils::WriteFileAtomically(path, text, 0600, utils::FileModeRule::kExactly);
}

}  // namespace settings
