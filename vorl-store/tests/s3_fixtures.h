// Helpers of the S3 backend tests: a scope that clears the S3, proxy and
// HOME variables, and the scripted fault server run as a child process.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vorl-store/tests/store_fixtures.h"

namespace vorl::test {

inline const std::vector<const char*>& s3_env_vars() {
  static const std::vector<const char*> v = {
      "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_SHARED_CREDENTIALS_FILE",
      "AWS_CONFIG_FILE", "AWS_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL",
      "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "HOME", "ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy",
      "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
  return v;
}

// Clears the variables for its lifetime and points HOME at an empty
// directory; the old values come back afterwards.
class S3EnvScope {
 public:
  S3EnvScope() {
    for (const char* v : s3_env_vars()) {
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      unsetenv(v);
    }
    home = temp_dir();
    setenv("HOME", home.c_str(), 1);
  }
  ~S3EnvScope() {
    for (const char* v : s3_env_vars()) unsetenv(v);
    for (auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  S3EnvScope(const S3EnvScope&) = delete;
  S3EnvScope& operator=(const S3EnvScope&) = delete;
  std::string home;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// A Python server started with its arguments; it prints its port first.
// Stopped by its pid when the value goes.
class S3ServerProcess {
 public:
  explicit S3ServerProcess(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    FILE* f = fdopen(fds[0], "r");
    char line[256] = {};
    if (f && fgets(line, sizeof line, f)) port = std::atoi(line);
    if (f) fclose(f);
  }
  ~S3ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  S3ServerProcess(const S3ServerProcess&) = delete;
  S3ServerProcess& operator=(const S3ServerProcess&) = delete;
  int port = 0;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

 private:
  pid_t pid_ = -1;
};

inline std::string s3_script_path(const char* name) { return std::string(VORL_SOURCE_DIR) + "/vorl-store/tests/" + name; }

// moto's S3 server, started once by a suite: the launcher writes the key id
// and secret of a user allowed s3:* to a file of its own. `checked` false
// leaves every request unchecked (a checking proxy in front does it).
class S3Moto {
 public:
  explicit S3Moto(bool checked = true)
      : keys_(temp_dir() + "/keys"),
        server_(checked ? std::vector<std::string>{"python3", s3_script_path("s3_moto_server.py"), keys_}
                        : std::vector<std::string>{"python3", s3_script_path("s3_moto_server.py"), keys_, "unchecked"}) {}
  int port() const { return server_.port; }
  std::string url() const { return server_.url(); }
  // The user's key id and secret.
  std::pair<std::string, std::string> keys() const {
    std::ifstream f(keys_);
    std::string id, secret;
    f >> id >> secret;
    return {id, secret};
  }
  // Points the S3 variables at an endpoint (moto's own by default) with the
  // user's keys.
  void use(const std::string& endpoint = "") const {
    const auto [id, secret] = keys();
    setenv("AWS_ENDPOINT_URL_S3", (endpoint.empty() ? url() : endpoint).c_str(), 1);
    setenv("AWS_ACCESS_KEY_ID", id.c_str(), 1);
    setenv("AWS_SECRET_ACCESS_KEY", secret.c_str(), 1);
  }

 private:
  std::string keys_;
  S3ServerProcess server_;
};

// A suite that starts moto's server once and, before each test, points the
// S3 variables at it (restored after the test). Each suite names itself as
// Tag, so that each has a server of its own.
template <typename Tag>
class MotoSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { moto_ = new S3Moto(); }
  static void TearDownTestSuite() {
    delete moto_;
    moto_ = nullptr;
  }
  void SetUp() override {
    ASSERT_GT(moto_->port(), 0) << "moto's server did not start (python3 with moto 5.2.1 is needed)";
    moto_->use();
  }
  S3EnvScope env_;
  static inline S3Moto* moto_ = nullptr;
};

}  // namespace vorl::test
