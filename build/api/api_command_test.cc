// Runs the real `api` program: command lines, configuration files and environment
// variables in, exact standard output and exit status out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// Starts the built `api` binary as a child process and compares what it prints and how it exits
// with fixed expectations. The fixture gives a test its own temporary directory, where
// configuration files are written and where the child runs, so relative names such as `velto.toml`
// resolve there. Arguments and environment changes go into the fixture's run helper, which forks,
// executes, collects both streams and returns them with the exit status. The tests then cover
// command-line parsing, the precedence of configuration sources and the text of load failures.
// User-facing errors are expected on standard output, log lines on standard error.
extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  std::string out;  // standard output
  std::string err;  // standard error (log lines)
  // Stays -1 when the program did not exit by itself, for example when a signal killed it, so it
  // matches neither 0 nor 1.
  int status = -1;
};

// Owns the scratch directory for one test. Several runs within a test share it, so a file written
// for one run is still there for the next.
class ApiCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test processes running side by side out of
    // each other's files.
    dir_ = fs::temp_directory_path() /
           ("velto-api-command-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a child can read it. An existing file of that name is overwritten.
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }

  // Runs the program in the test's directory with `args` (after the program path) and
  // the environment of this process changed by `env` (an empty optional removes).
  Outcome Run(const std::vector<std::string>& args,
              const std::map<std::string, std::optional<std::string>>& env = {}) {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      // VELTO_CONFIG is dropped even when `env` does not mention it, so a setting in the
      // developer's shell cannot change a result. Names in `env` are skipped here because the next
      // loop adds their new values; otherwise the child would get two entries for one name.
      if (name == "VELTO_CONFIG" || env.count(name)) continue;
      envStrings.push_back(entry);
    }
    for (const auto& [name, value] : env) {
      if (value) envStrings.push_back(name + "=" + *value);
    }
    std::vector<std::string> argStrings = {VELTO_API_BINARY};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    // These arrays hold pointers into `argStrings` and `envStrings`, so neither vector nor its
    // strings may change from here until the child has called execve. Both arrays need the closing
    // null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Built before the fork, so that the child has only system calls left to make. The log goes to
    // a file rather than a second pipe: the parent drains one pipe only, and a child filling
    // another would block.
    const std::string errPath = (dir_ / "stderr.log").string();
    const std::string workDir = dir_.string();
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) ADD_FAILURE() << "pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipeFds[0]);
      ::dup2(pipeFds[1], STDOUT_FILENO);
      // Truncating gives each run a fresh log, so `err` never holds lines of an earlier run in the
      // same test.
      const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(errFd, STDERR_FILENO);
      // The directory changes before execve, so a relative VELTO_API_BINARY would be looked up in
      // the test's directory. Codes 126 and 127 mark a child that never became the program, and
      // `_exit` keeps it from flushing buffers or running exit handlers inherited from the test.
      if (::chdir(workDir.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The parent's write end had to be closed first, or the read loop would never see end of file.
    // Reading comes before waitpid because a child with more output than the pipe holds would
    // otherwise wait for a reader while the parent waits for it.
    Outcome outcome;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) outcome.out.append(buf, n);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream errFile(errPath);
    std::stringstream errText;
    // With an empty log this insertion sets the stream's fail bit, but `str()` still returns the
    // empty string.
    errText << errFile.rdbuf();
    outcome.err = errText.str();
    return outcome;
  }

  fs::path dir_;
};

constexpr const char* kHelp =
    "NAME:\n"
    "   api - Run the Velto API server\n"
    "\n"
    "USAGE:\n"
    "   api [options] [arguments...]\n"
    "\n"
    "OPTIONS:\n"
    "   --config                  Path to a TOML config file [$VELTO_CONFIG] (default: "
    "\"velto.toml\")\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --help, -h                show help\n"
    "\n";

constexpr const char* kPage =
    "---\n"
    "title: \"Api\"\n"
    "description: \"Run the Velto API server\"\n"
    "---\n"
    "\n"
    "## Command Syntax\n"
    "\n"
    "```bash\n"
    "velto api [flags]\n"
    "```\n"
    "\n"
    "## Flags\n"
    "\n"
    "<Callout type=\"info\" title=\"--config\">\n"
    "Path to a TOML config file\n"
    "\n"
    "- **Type:** string\n"
    "- **Default:** `\"velto.toml\"`\n"
    "- **Environment:** `VELTO_CONFIG`\n"
    "</Callout>\n";

// A configuration that loads, and that the service then refuses at its first step that
// touches the machine (the TLS files do not exist): proof that the record reached the
// service, without starting a server.
constexpr const char* kValid = R"(redis_url = "redis://cache:6379"
region = "eu-test-1"
[database]
primary = "${VELTO_TEST_DSN}"
[control]
url = "http://ctrl:7091"
token = "${VELTO_TEST_TOKEN}"
[tls]
cert_file = "missing.crt"
key_file = "missing.key"
)";
// Compared as a prefix, with `rfind(text, 0) == 0`, because the rest of the message is not fixed
// here.
constexpr const char* kReachedService = "unable to load TLS config: ";

TEST_F(ApiCommandTest, HelpVersionAndParseErrors) {
  // Ends the messages for unknown flags and stray positional arguments, but not those for a
  // missing value or an unknown command.
  const std::string flags = "\nAvailable flags: config\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  // The `a.toml` case swaps the 12 characters of the quoted default, and that file does not exist,
  // so help must not load it. `--nope --help` shows that a bad flag wins over a later help flag,
  // and `--` turns the following `--config` into a positional argument.
  const Case cases[] = {
      {{"--help"}, kHelp, 0},
      {{"-h"}, kHelp, 0},
      {{"help"}, kHelp, 0},
      {{"--config", "a.toml", "--help"},
       std::string(kHelp).replace(std::string(kHelp).find("\"velto.toml\""), 12, "\"a.toml\""),
       0},
      {{"mdx"}, kPage, 0},
      {{"api", "mdx"}, kPage, 0},
      {{"serve", "mdx"}, "command not found: 'serve'\n", 1},
      {{"--config"}, "flag config requires a value\n", 1},
      {{"--nope", "--help"}, "unknown flag: nope" + flags, 1},
      {{"-v"}, "unknown flag: v" + flags, 1},
      {{"serve"}, "command \"api\" does not accept positional arguments, got: serve" + flags, 1},
      {{"--", "--config"},
       "command \"api\" does not accept positional arguments, got: --config" + flags,
       1},
      {{"help", "serve"}, "unknown command: serve\n", 1},
  };
  for (const auto& c : cases) {
    Outcome r = Run(c.args);
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.status, c.status) << label;
  }
}

TEST_F(ApiCommandTest, LoadsTheConfigurationFromFlagEnvironmentOrDefault) {
  const std::map<std::string, std::optional<std::string>> secrets = {
      {"VELTO_TEST_DSN", "root:hunter2@tcp(db)/velto?parseTime=true"},
      {"VELTO_TEST_TOKEN", "ctrl-s3cret"}};
  const std::string path = Write("service.toml", kValid);

  auto env = secrets;
  Outcome byFlag = Run({"--config", path}, env);
  EXPECT_EQ(byFlag.out.rfind(kReachedService, 0), 0u) << byFlag.out;
  EXPECT_EQ(byFlag.status, 1);
  EXPECT_NE(byFlag.err.find("msg=\"using config\""), std::string::npos) << byFlag.err;
  // The file names both secrets only as `${...}` references, so the child has the real values from
  // its environment; they must appear in neither stream.
  EXPECT_EQ(byFlag.out.find("hunter2"), std::string::npos) << byFlag.out;
  EXPECT_EQ(byFlag.out.find("ctrl-s3cret"), std::string::npos) << byFlag.out;
  EXPECT_EQ(byFlag.err.find("hunter2"), std::string::npos) << byFlag.err;
  EXPECT_EQ(byFlag.err.find("ctrl-s3cret"), std::string::npos) << byFlag.err;

  // No `velto.toml` exists in the directory yet, so reaching the service can only come from this
  // variable.
  env["VELTO_CONFIG"] = path;
  Outcome byEnv = Run({}, env);
  EXPECT_EQ(byEnv.out.rfind(kReachedService, 0), 0u) << byEnv.out;
  EXPECT_EQ(byEnv.status, 1);

  // The environment's path is what help shows as the default.
  Outcome help = Run({"--help"}, env);
  EXPECT_NE(help.out.find("(default: \"" + path + "\")"), std::string::npos) << help.out;

  // The command line wins over the environment.
  Outcome flagWins = Run({"--config=other.toml"}, env);
  // VELTO_CONFIG still names a loadable file here, so a failure naming `other.toml` proves the
  // flag was used.
  EXPECT_EQ(flagWins.out,
            "unable to load config: failed to read config file: other.toml: open other.toml: No "
            "such file or directory\n");
  EXPECT_EQ(flagWins.status, 1);

  // An empty variable counts as absent: the built-in default is used.
  env["VELTO_CONFIG"] = "";
  Outcome byDefault = Run({}, env);
  EXPECT_EQ(byDefault.out,
            "unable to load config: failed to read config file: velto.toml: open velto.toml: No "
            "such file or directory\n");
  EXPECT_EQ(byDefault.status, 1);
  // The same command, first without and now with the file, shows that the default name is resolved
  // against the working directory.
  Write("velto.toml", kValid);
  byDefault = Run({}, env);
  EXPECT_EQ(byDefault.out.rfind(kReachedService, 0), 0u) << byDefault.out;
  EXPECT_EQ(byDefault.status, 1);
}

TEST_F(ApiCommandTest, EveryLoadFailureIsPrintedWithExitStatusOne) {
  // Satisfies the required fields, so a case reports only what it adds. Top-level keys such as
  // `http_port` go in front of this text and new tables behind it, since a TOML key after a table
  // header belongs to that table.
  const std::string required =
      "redis_url = \"r\"\n[database]\nprimary = \"dsn\"\n[control]\nurl = \"u\"\ntoken = \"t\"\n";
  struct Case {
    std::string name;
    std::string file;  // written to the test directory under `name` when non-empty
    std::string out;
  };
  // Validation reports all its findings at once, one per line, with the prefix on the first line
  // only. Syntax and type errors give a position instead: in `http_port = "7070"` the value starts
  // after 12 characters, hence column 13.
  const Case cases[] = {
      {"service.yaml", "x: 1",
       "unable to load config: failed to read config: only .toml files are supported\n"},
      {"service.TOML", "x = 1",
       "unable to load config: failed to read config: only .toml files are supported\n"},
      {"empty.toml", "\n",
       "unable to load config: field \"RedisURL\": required but not set\n"
       "field \"RedisURL\": must not be empty\n"
       "field \"Database.Primary\": required but not set\n"
       "field \"Database.Primary\": must not be empty\n"
       "field \"Control.URL\": required but not set\n"
       "field \"Control.Token\": required but not set\n"},
      {"ranges.toml",
       "http_port = 65536\n" + required +
           "[observability.tracing]\nsample_rate = 1.5\n[observability.logging]\nsample_rate = "
           "-1\n[pprof]\nusername = \"u\"\n[tls]\ncert_file = \"c.pem\"\n",
       "unable to load config: field \"HttpPort\": value 65536 exceeds maximum 65535\n"
       "field \"Observability.Tracing.SampleRate\": value 1.5 exceeds maximum 1\n"
       "field \"Observability.Logging.SampleRate\": value -1 is less than minimum 0\n"
       "field \"Pprof.Password\": required but not set\n"
       "both tls.cert_file and tls.key_file must be provided to enable HTTPS\n"},
      {"types.toml", "http_port = \"7070\"\n" + required,
       "unable to load config: failed to unmarshal TOML config: line 1, column 13: http_port: "
       "expected integer, got string\n"},
      {"syntax.toml", "[database]\nprimary = mysql://root:hunter2@db/velto\n",
       "unable to load config: failed to unmarshal TOML config: line 2, column 11: Error while "
       "parsing value: could not determine value type\n"},
      {"secret.toml",
       "redis_url = \"\"\n[database]\nprimary = \"root:hunter2@tcp(db)/velto\"\n[control]\nurl = "
       "\"u\"\ntoken = \"\"\n",
       "unable to load config: field \"RedisURL\": required but not set\n"
       "field \"RedisURL\": must not be empty\n"
       "field \"Control.Token\": required but not set\n"},
  };
  for (const auto& c : cases) {
    const std::string path = Write(c.name, c.file);
    Outcome r = Run({"--config", path});
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    // Matters for `syntax.toml` and `secret.toml`, whose text contains the password: an error
    // about the file must not quote it.
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << c.name;
  }
}

}  // namespace
