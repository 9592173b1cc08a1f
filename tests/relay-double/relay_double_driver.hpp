// Drives tests/relay-double/relay_double.py from a gtest: starts it with
// Debian's interpreter, reads its port, and exchanges one JSON line per
// command. The double is stopped (stdin closed, then killed) when dropped.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn/base/json.hpp"

namespace vorn::testing {

// The VORND_TEST_SOURCE_DIR environment variable, when set, wins over the compile-time
// VORN_SOURCE_DIR.
inline std::string source_dir() {
  const char* dir = std::getenv("VORND_TEST_SOURCE_DIR");
  return dir ? dir : VORN_SOURCE_DIR;
}

class RelayDouble {
 public:
  // TLS is on exactly when a certificate path is given. The constructor blocks until the double
  // writes its first JSON line, which must carry the port it listens on.
  explicit RelayDouble(const std::string& cert = "", const std::string& key = "") : tls_(!cert.empty()) {
    int in[2], out[2];
    // O_CLOEXEC keeps the pipe ends out of the exec'd child; dup2 below gives descriptors 0 and 1
    // without that flag, so only stdin and stdout survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::string script = source_dir() + "/tests/relay-double/relay_double.py";
    std::vector<std::string> args = {"/usr/bin/python3", script};
    if (tls_) args.insert(args.end(), {"--cert", cert, "--key", key});
    pid_ = ::fork();
    // Child side: if execv returns, the interpreter could not start, and exit status 127 reports
    // that.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent has closed the child's pipe ends, so closing to_ later is what delivers
    // end-of-file to the double's stdin.
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    auto first = read_line();
    port_ = static_cast<uint16_t>(*first.get("port")->as_u64());
  }
  RelayDouble(const RelayDouble&) = delete;
  // Closing stdin first lets the double exit by itself; it gets 50 polls of 20 ms (about one
  // second) before SIGKILL. from_ is closed only after the child is reaped.
  ~RelayDouble() {
    if (to_) std::fclose(to_);
    if (pid_ > 0) {
      for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        ::usleep(20000);
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (from_) std::fclose(from_);
  }

  uint16_t port() const { return port_; }
  std::string base_url() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }

  // The flush is needed because read_line then blocks until the double answers this very command.
  JsonValue send(const JsonValue& command) {
    std::string line = command.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), to_);
    std::fflush(to_);
    return read_line();
  }
  // One command in JSON text; a text that does not parse is a test bug.
  JsonValue cmd(std::string_view json_text) {
    auto v = JsonValue::parse(json_text);
    if (!v.ok()) throw std::runtime_error("bad command: " + std::string(json_text));
    return send(*v);
  }

  // The API requests the double saw, in order: "METHOD path".
  std::vector<std::string> request_lines() {
    std::vector<std::string> out;
    // Both helpers ask the double for its request log anew on each call.
    auto log = cmd(R"({"cmd":"log"})");
    for (const auto& e : *log.get("log")->as_array())
      out.push_back(*e.get("method")->as_string() + " " + *e.get("path")->as_string());
    return out;
  }
  JsonValue last_request() {
    auto log = cmd(R"({"cmd":"log"})");
    return log.get("log")->as_array()->back();
  }

 private:
  // Reads one byte at a time up to a newline or end of file. A line that does not parse throws
  // with the raw text, which shows what the double printed.
  JsonValue read_line() {
    std::string line;
    int c;
    while ((c = std::fgetc(from_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    auto v = JsonValue::parse(line);
    if (!v.ok()) throw std::runtime_error("relay double said: " + line);
    return *v;
  }

  bool tls_;
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  uint16_t port_ = 0;
};

// A test CA and a server certificate for 127.0.0.1 and localhost, made with
// the openssl command in `dir`.
inline bool make_test_ca(const std::string& dir) {
  // Makes a P-256 CA valid two days and a server certificate it signs, with the IP and DNS names
  // taken from san.ext. The result is true only if every step of the && chain succeeds.
  std::string cmd = "cd '" + dir +
                    "' && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext && "
                    "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
                    "-days 2 -subj /CN=vorn-test-ca 2>/dev/null && "
                    "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
                    "-subj /CN=127.0.0.1 2>/dev/null && "
                    "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
                    "-extfile san.ext 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace vorn::testing
