// The test servers of the PHP host: a site folder with a rule set compiled for it, and a php-fpm
// master started with a configuration of its own in a temporary folder (pools listening on unix
// sockets there, pm=static with one worker, opcache on), sent FastCGI requests with cgi-fcgi and
// stopped by its process id.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_process.h"
#include "support/temp_dir.h"

namespace vrex::php_host {

namespace fs = std::filesystem;
using vrex::testing::read_file;
using vrex::testing::TempDir;
using Clock = std::chrono::steady_clock;

inline const std::string kDataDir = VREX_HOST_DATA_DIR;

// Empties the data directory of the host's engine copy, which the tests share.
inline void empty_data_dir() {
  std::error_code ec;
  fs::remove_all(kDataDir, ec);
  fs::create_directories(kDataDir);
}

enum class Gen { first, second };

inline std::string gen_name(const ::testing::TestParamInfo<Gen> &info) {
  return info.param == Gen::first ? "FirstGeneration" : "SecondGeneration";
}

inline bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The site the tests serve and the rule set compiled for it.
class Site {
 public:
  // A copy of the folder files (with its rules.json), e.g. fpm/.
  explicit Site(const std::string &files) : root_(fs::canonical(dir_.path()).string() + "/site") {
    fs::copy(files, root_, fs::copy_options::recursive);
  }
  const std::string &root() const { return root_; }
  std::string page(const std::string &name) const { return root_ + "/" + name; }

  // Compiles the rule set (@SITE@ the site's folder, @VERSION@ version, and the other replacements
  // given) into the data directory in one generation, as an operator's recompile does: in place,
  // without emptying it first.
  ::testing::AssertionResult compile(Gen gen, const std::string &version, const std::string &data_dir = kDataDir,
                                     std::vector<std::pair<std::string, std::string>> replacements = {}) const {
    std::string source = read_file(root_ + "/rules.json");
    replacements.insert(replacements.begin(), {{"@SITE@", root_}, {"@VERSION@", version}});
    for (auto [from, to] : replacements) {
      for (std::size_t at; (at = source.find(from)) != std::string::npos;) source.replace(at, from.size(), to);
    }
    const std::string rules = dir_.write("rules-" + version + ".json", source);
    const char *files = gen == Gen::first ? "v1,whitelist,script-rules,exclude" : "v2,whitelist,script-rules,exclude";
    const std::string out = dir_.file("compile.out");
    const int status = wait_for(start_process({VREX_RULES_COMPILE, "-q", "-o", data_dir, "--write", files, rules},
                                              own_environment(), out));
    if (status != 0) return ::testing::AssertionFailure() << "compile failed: " << read_file(out);
    return ::testing::AssertionSuccess();
  }

 private:
  TempDir dir_;
  std::string root_;
};

struct Response {
  bool complete = false;  // cgi-fcgi ended well and the response has its header block
  std::string headers, body;
};

// Pool name -> the php_admin_value settings of the pool ("pm.NAME=VALUE": a process-manager
// directive of the pool instead).
using Pools = std::map<std::string, std::vector<std::string>>;

// One php-fpm master with the extension loaded and opcache on; every pool has one worker
// (pm=static) listening on a unix socket in the server's folder.
class FpmServer {
 public:
  // ini: more lines of the php.ini.
  explicit FpmServer(const Pools &pools, const std::string &ini = "") {
    std::string conf = "[global]\npid = " + io_.file("fpm.pid") + "\nerror_log = " + io_.file("fpm.log") +
                       "\ndaemonize = no\n";
    for (const auto &[name, settings] : pools) {
      conf += "[" + name + "]\nlisten = " + socket(name) +
              "\npm = static\npm.max_children = 1\ncatch_workers_output = yes\n"
              "php_admin_value[error_log] = " + io_.file(name + ".errors") + "\n";
      for (const std::string &s : settings) {
        const std::size_t eq = s.find('=');
        conf += s.starts_with("pm.") ? s.substr(0, eq) + " = " + s.substr(eq + 1) + "\n"
                                     : "php_admin_value[" + s.substr(0, eq) + "] = " + s.substr(eq + 1) + "\n";
      }
    }
    io_.write("fpm.conf", conf);
    io_.write("php.ini", std::string("zend_extension=opcache.so\nopcache.enable=1\nextension=") + VREX_HOST_EXTENSION +
                             "\ndisplay_errors=1\nhtml_errors=0\nlog_errors=1\nerror_reporting=E_ALL\n" + ini);
    std::vector<std::string> argv = {VREX_PHP_FPM, "-n", "-c", io_.file("php.ini"), "-y", io_.file("fpm.conf"), "-F"};
    if (geteuid() == 0) argv.push_back("-R");  // php-fpm refuses root without it
    pid_ = start_process(argv, own_environment(), io_.file("fpm.out"));
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (bool ready = false; !ready && Clock::now() < deadline;) {
      ready = true;
      for (const auto &entry : pools) ready = ready && fs::exists(socket(entry.first));
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~FpmServer() { stop(); }
  FpmServer(const FpmServer &) = delete;
  FpmServer &operator=(const FpmServer &) = delete;

  // A GET request for script (a full path) to pool, with uri as REQUEST_URI. Requests may be sent
  // from several threads at once.
  Response get(const std::string &pool, const std::string &script, const std::string &uri = "") const {
    const std::string request_uri = uri.empty() ? "/" + fs::path(script).filename().string() : uri;
    std::vector<std::string> env = {"SCRIPT_FILENAME=" + script, "SCRIPT_NAME=/" + fs::path(script).filename().string(),
                                    "REQUEST_METHOD=GET", "REQUEST_URI=" + request_uri, "QUERY_STRING=",
                                    "SERVER_PROTOCOL=HTTP/1.1", "GATEWAY_INTERFACE=CGI/1.1"};
    const std::string out = io_.file("response." + std::to_string(requests_++)), err = io_.file("cgi-fcgi.err");
    Response r;
    const int status =
        wait_for(start_process({VREX_CGI_FCGI, "-bind", "-connect", socket(pool)}, env, out, err));
    const std::string all = read_file(out);
    fs::remove(out);
    const std::size_t end = all.find("\r\n\r\n");
    r.complete = status == 0 && end != std::string::npos;
    r.headers = all.substr(0, end == std::string::npos ? all.size() : end);
    r.body = end == std::string::npos ? "" : all.substr(end + 4);
    return r;
  }

  int stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      status_ = wait_for(pid_);
      pid_ = -1;
    }
    return status_;
  }
  pid_t pid() const { return pid_; }
  std::string log() const { return read_file(io_.file("fpm.log")) + read_file(io_.file("fpm.out")); }
  std::string errors(const std::string &pool) const { return read_file(io_.file(pool + ".errors")); }
  std::string file(const std::string &name) const { return io_.file(name); }

 private:
  std::string socket(const std::string &pool) const { return io_.file(pool + ".sock"); }

  TempDir io_;
  pid_t pid_ = -1;
  int status_ = -1;
  mutable std::atomic<unsigned> requests_{0};
};

// The audit records of a log file, one JSON object a line; *torn is set when a line is not JSON or
// the file does not end with a whole line.
inline std::vector<nlohmann::json> audit_records(const std::string &path, bool *torn = nullptr) {
  std::vector<nlohmann::json> records;
  const std::string text = read_file(path);
  std::size_t at = 0;
  bool bad = false;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    nlohmann::json j = nlohmann::json::parse(text.substr(at, end - at), nullptr, false);
    if (j.is_discarded()) bad = true;
    else records.push_back(std::move(j));
  }
  if (at != text.size()) bad = true;
  if (torn != nullptr) *torn = bad;
  return records;
}

// The records of one event ("match", "generation", "refused", "lost").
inline std::vector<nlohmann::json> of_event(const std::vector<nlohmann::json> &records, const std::string &event) {
  std::vector<nlohmann::json> out;
  for (const auto &r : records)
    if (r.value("event", "") == event) out.push_back(r);
  return out;
}

}  // namespace vrex::php_host
