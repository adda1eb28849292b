// The outputs of a run and the inputs it opens: output names from base names, the refusals of
// outputs that are inputs (and of inputs that have become outputs), the removal of a run's old
// outputs, the first writes that make each output whole beside its name, and the opening of each
// input in its turn.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/descriptor.hpp"
#include "common/file_identity.hpp"
#include "common/replace_file.hpp"
#include "driver/stages.hpp"
#include "wavfile/wavfile.hpp"

namespace {

// An output that is one of the inputs (the same file by device and inode: the same name, a link,
// another path to it) must be left alone: removing it would destroy the input, and the run would
// then read its own growing output back into itself. Checked before anything is removed.
bool outputs_are_not_inputs(const std::vector<std::string>& outputs,
                            const std::vector<std::string>& paths,
                            const std::vector<std::string>& names, const char* end) {
  for (const std::string& output : outputs) {
    const std::optional<file_identity> id = identify_file(output);
    if (!id) continue;  // absent: nothing to lose
    for (size_t i = 0; i < paths.size(); ++i) {
      if (identify_file(paths[i]) != id) continue;
      std::fprintf(stderr, "Cannot write %s: it is the input %s%s", output.c_str(),
                   names[i].c_str(), end);
      return false;
    }
  }
  return true;
}

// Removes the run's old outputs, so that it never extends what an earlier run left. Nothing to
// remove is no error; any other failure (a directory that cannot be written, a directory in the
// output's place) would leave the old output to be extended, so it ends the run, naming the
// first output that stayed, once every output has been tried.
bool remove_outputs(const std::vector<std::string>& outputs, const char* end) {
  const std::string* kept = nullptr;
  for (const std::string& output : outputs)
    if (::unlink(output.c_str()) != 0 && errno != ENOENT && kept == nullptr) kept = &output;
  if (kept == nullptr) return true;
  std::fprintf(stderr, "Cannot write %s%s", kept->c_str(), end);
  return false;
}

}  // namespace

namespace driver {

bool ends_with_bin(std::string_view name) {
  return name.size() >= 4 && name.substr(name.size() - 4) == ".bin";
}

bool every_input_has_a_name(const std::vector<std::string>& inputs) {
  for (const std::string& input : inputs) {
    if (!path_base_name(input).empty()) continue;
    std::fprintf(stderr, "No file name in \"%s\"\n", input.c_str());
    return false;
  }
  return true;
}

bool input_is_not_an_output(const std::string& path, const std::string& input,
                            const std::vector<std::string>& outputs, const char* end) {
  const std::optional<file_identity> id = identify_file(path);
  if (!id) return true;
  for (const std::string& output : outputs) {
    if (identify_file(output) != id) continue;
    std::fprintf(stderr, "Cannot read %s: it is the output %s%s", input.c_str(), output.c_str(),
                 end);
    return false;
  }
  return true;
}

bool start_outputs(run_outputs& outputs, const std::vector<std::string>& names,
                   const std::vector<std::string>& paths, const std::vector<std::string>& inputs,
                   const char* end) {
  if (!outputs_are_not_inputs(names, paths, inputs, end) || !remove_outputs(names, end))
    return false;
  outputs.names = names;
  outputs.settled.assign(names.size(), false);
  return true;
}

void settle_output(run_outputs& outputs, const std::string& name) {
  for (size_t i = 0; i < outputs.names.size(); ++i)
    if (outputs.names[i] == name) outputs.settled[i] = true;
}

bool write_output(run_outputs& outputs, const std::string& name,
                  const std::function<bool(const std::string&)>& write) {
  for (size_t i = 0; i < outputs.names.size(); ++i) {
    if (outputs.names[i] != name) continue;
    if (outputs.settled[i]) break;
    outputs.settled[i] = true;
    std::string temporary;
    const int fd = create_beside(name, temporary);
    if (fd < 0) return false;
    const bool written = write(temporary);
    return put_in_place(fd, temporary, name, written) && written;
  }
  return write(name);
}

bool append_output(run_outputs& outputs, const std::string& name,
                   std::span<const uint8_t> bytes) {
  return write_output(outputs, name,
                      [bytes](const std::string& path) { return file_append(path, bytes) >= 0; });
}

// Each input is opened only when its turn comes, after the inputs before it have been converted.
input_file next_input(std::optional<input_file>& first, const run_settings& settings,
                      const std::string& name) {
  if (!first) {
    input_file in = open_input(input_path(settings, name));
    in.name = name;
    return in;
  }
  input_file in = std::move(*first);
  first.reset();
  return in;
}

std::string input_path(const run_settings& settings, const std::string& name) {
  if (settings.origin.empty() || name.starts_with('/')) return name;
  return settings.origin + name;
}

std::vector<std::string> input_paths(const run_settings& settings,
                                     const std::vector<std::string>& names) {
  std::vector<std::string> paths;
  for (const std::string& name : names) paths.push_back(input_path(settings, name));
  return paths;
}

bool enter_output_dir(run_settings& settings) {
  const std::string& dir = *settings.output_dir;
  const fd_guard opened(open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY));
  auto refuse = [&dir](int error) {
    std::fprintf(stderr, "Cannot write into %s: %s\n", dir.c_str(), std::strerror(error));
    return false;
  };
  if (opened.fd < 0) return refuse(errno);
  // The starting directory by its path, which a name of any length may need.
  std::vector<char> cwd(4096);
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return refuse(errno);
    cwd.resize(cwd.size() * 2);
  }
  std::string origin = cwd.data();
  if (!origin.ends_with('/')) origin += '/';
  if (::fchdir(opened.fd) != 0) return refuse(errno);
  settings.origin = std::move(origin);
  return true;
}

}  // namespace driver

std::string path_base_name(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}
