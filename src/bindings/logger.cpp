/*
 * Implements init_logger, which installs the process-wide logger and returns the log file's path,
 * or None for a target that is not a file. The call runs in a fixed order: convert and check the
 * arguments, resolve the target, claim the installed flag, create the log directory, then build
 * and install the logger. Bad arguments therefore raise before anything is claimed or created. A
 * call that finds the flag already claimed gets a warning and None.
 */
#include "bindings/logger.hpp"

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "bindings/module.hpp"
#include "logger/sink.hpp"
#include "py/args.hpp"
#include "py/boundary.hpp"
#include "py/exception.hpp"
#include "support/text.hpp"

namespace zelvara_bindings {

namespace {

using namespace zelvara_py;
using zelvara_logger::LevelFilter;
using zelvara_logger::LogFormat;
using zelvara_support::fill;
using zelvara_support::quote;

// Claimed once arguments are valid; given back only when the log directory
// cannot be made, so a failed call leaves the installation to a later one.
std::atomic<bool> logger_installed{false};

// PyErr_WarnEx reads its message as UTF-8, so the one non-ASCII character is spelled as bytes and
// does not depend on the encoding of the source.
constexpr const char* kAlreadyInstalled =
    "a Zelvara logger is already installed; ignoring this init_logger call. The logger can be configured only once "
    "per process \xE2\x80\x94 restart the interpreter/kernel to change its level, format, or target.";

// Works on ASCII letters alone and ignores the locale. 'W' is 87, and 87 - 65 + 97 gives 119, 'w';
// the bytes of a multi-byte UTF-8 character fall outside A to Z and stay as they are.
std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Matching is on the whole lowered text with no trimming: "WARNING" gives Warn, while " info" with
// a leading space is refused. The error message shows the lowered text, so "Loud" is reported as
// 'loud'.
LevelFilter parse_level(const std::string& text) {
  const std::string lower = ascii_lower(text);
  if (lower == "off") return LevelFilter::Off;
  if (lower == "error") return LevelFilter::Error;
  if (lower == "warn" || lower == "warning") return LevelFilter::Warn;
  if (lower == "info") return LevelFilter::Info;
  if (lower == "debug") return LevelFilter::Debug;
  if (lower == "trace") return LevelFilter::Trace;
  throw_error(PyExc_ValueError,
              fill("unknown log level '{}'; expected one of off/error/warn/info/debug/trace", lower));
}

LogFormat parse_format(const std::string& text) {
  const std::string lower = ascii_lower(text);
  if (lower == "text") return LogFormat::Text;
  if (lower == "json") return LogFormat::Json;
  throw_error(PyExc_ValueError, fill("unknown log format '{}'; expected \"text\" or \"json\"", lower));
}

// The operating system would silently cut a path at its first NUL.
void refuse_nul(const std::optional<std::string>& text, const char* arg) {
  if (text && text->find('\0') != std::string::npos)
    throw_error(PyExc_ValueError, fill("argument '{}': embedded null character", arg));
}

PyObject* warn_already_installed() {
  // A negative result means that the warning filters turned the warning into an exception, as
  // under `-W error`. That exception is already set, so the call must fail instead of returning
  // None.
  if (PyErr_WarnEx(PyExc_UserWarning, kAlreadyInstalled, 1) < 0) throw ErrorAlreadySet{};
  Py_RETURN_NONE;
}

PyObject* init_logger(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{
      "init_logger", {"level", "format", "file", "run_name", "console", "timestamp", "thread_id", "module_path"}, 0};
  // The slots follow the order of the names in `sig`, so a[0] is level and a[7] is module_path. A
  // new option has to change the names, the count of 8, the indexes below and the signature in the
  // docstring together.
  auto a = bind<8>(sig, args, nargs, kwnames);
  const std::string level_text = to_str_or(a[0], "info", "level");
  const std::string format_text = to_str_or(a[1], "text", "format");
  const std::optional<std::string> file = to_optional_str(a[2], "file");
  const std::optional<std::string> run_name = to_optional_str(a[3], "run_name");
  const bool console = to_bool_or(a[4], false, "console");
  const bool timestamp = to_bool_or(a[5], true, "timestamp");
  const bool thread_id = to_bool_or(a[6], false, "thread_id");
  const bool module_path = to_bool_or(a[7], false, "module_path");

  // These checks come before the flag is looked at, so a wrong level raises ValueError even when a
  // logger is already installed.
  const LevelFilter level = parse_level(level_text);
  const LogFormat format = parse_format(format_text);
  refuse_nul(file, "file");
  refuse_nul(run_name, "run_name");
  // The view made for run_name points into the local string, which has to outlive this call.
  auto target = zelvara_logger::resolve_log_target(
      file ? std::optional<std::filesystem::path>(*file) : std::nullopt, console,
      run_name ? std::optional<std::string_view>(*run_name) : std::nullopt);
  if (!target) throw_error(PyExc_ValueError, std::string(zelvara_logger::display(target.error())));

  bool expected = false;
  // Of several racing callers, one changes the flag from false to true and goes on; the others
  // warn without touching the file system. The strong form matters, because a spurious failure
  // would report a logger that does not exist.
  if (!logger_installed.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
    return warn_already_installed();

  Ref result = Ref::borrow(Py_None);
  if (const auto* target_file = target->get_if<zelvara_logger::LogTarget::File>()) {
    const std::filesystem::path& path = target_file->path;
    if (auto made = zelvara_logger::ensure_parent_dir(path); !made) {
      logger_installed.store(false, std::memory_order_release);
      throw_error(PyExc_ValueError, fill("failed to create log directory for {}: {}", quote(path.native()),
                                         zelvara_logger::describe_os_error(made.error())));
    }
    // Only a ZELVARA_LOG_DIR value can make the path invalid UTF-8.
    const std::string& native = path.native();
    // With "replace", undecodable bytes become U+FFFD instead of raising once the flag is claimed,
    // so the returned text can then differ from the real path. The string must be made before
    // `target` is moved below, because `path` refers into it.
    result = check(Ref::steal(
        PyUnicode_DecodeUTF8(native.data(), static_cast<Py_ssize_t>(native.size()), "replace")));
  }

  zelvara_logger::LoggerBuilder builder(level, format);
  builder.target(std::move(*target)).timestamp(timestamp).thread_id(thread_id).module_path(module_path);
  // If init reports failure, the caller gets the same warning and None, and the path text is
  // dropped.
  if (!builder.init()) return warn_already_installed();
  return result.release();
}

// Python takes `__text_signature__` from the docstring's first line, up to the "--" marker, so its
// defaults must match those in init_logger. The function object keeps a pointer to this struct,
// which therefore has to be static.
PyMethodDef init_logger_def = {
    "init_logger", fast<init_logger>(),
    METH_FASTCALL | METH_KEYWORDS,
    "init_logger(level=\"info\", format=\"text\", file=None, run_name=None, console=False, timestamp=True, "
    "thread_id=False, module_path=False)\n--\n\n"
    "Install the process-wide logger. Do this once and early, before `train` or `run_quantum_circuit`: records "
    "emitted before it are discarded.\n\n"
    "Returns the path of the log file as a str, or None when logging to the console or when a logger is "
    "already installed.\n\n"
    "level: \"off\", \"error\", \"warn\" (or \"warning\"), \"info\", \"debug\" or \"trace\", in any letter "
    "case. It filters records at run time below a build-time ceiling of info, so \"debug\" and \"trace\" "
    "capture what \"info\" does.\n"
    "format: \"text\" (one bracketed line per record) or \"json\" (one compact JSON object per line).\n"
    "file: the log file's path, used as given; records are appended.\n"
    "run_name: base name of the default per-run file; only without `file` and `console`.\n"
    "console: write records to standard output instead of a file.\n"
    "timestamp, thread_id, module_path: add the local time, the calling thread's identifier, and the "
    "emitting module to each record.\n\n"
    "Without `file` or `console`, records go to a new file "
    "\"{run_name or zelvara}_{YYYYmmdd_HHMMSS}_{pid}_{n}.log\" in the directory named by ZELVARA_LOG_DIR, "
    "else in \"logs\" under the current directory; missing directories are created.\n\n"
    "The logger can be installed once per process: a later call changes nothing, issues a UserWarning and "
    "returns None."};

}  // namespace

void add_init_logger(PyObject* module) { add_function(module, &init_logger_def); }

}  // namespace zelvara_bindings
