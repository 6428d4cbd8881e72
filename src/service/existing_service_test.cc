#include "service/existing_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "base/error.h"
#include "service/child_process.h"
#include "service/health.h"
#include "support/error_kind.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/scratch_folder.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using platform::ListenerOwner;

// The port in this text is the 42421 that the fixture's outcome() passes, so the two must change
// together.
constexpr const char* kOtherService =
    "Port 42421 belongs to another service or save. Use --port with a free "
    "port.";
constexpr const char* kOlderService =
    "Close Kestrune and stop its older local service, then reopen Beta. Your "
    "saved players are preserved.";
constexpr const char* kNoAccessFile =
    "The running local service is missing its access file. Close Kestrune and "
    "restart the local service before reopening Beta.";

class ExistingServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() /
           ("kestrune-existing-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // A decomposed "é" in the folder name: the store path is compared as
    // Unicode text.
    files_.store = (dir_ / "Sav\u00e9" / "service.json").string();
    files_.access = (dir_ / "local-access.json").string();
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the test body runs. The store path stays mere text; neither its folder nor its file is
    // created here.
    std::ofstream(files_.access) << "{}";
  }
  void TearDown() override { fs::remove_all(dir_); }

  Json sound() const {
    return {{"service", "kestrune.local"},
            {"store_path", files_.store},
            {"local_profile_protocol", 1}};
  }
  // The message the decision fails with, or "" when it accepts.
  std::string outcome(const Json& data,
                      ListenerOwner owner = ListenerOwner::kOwn) const {
    // Only LaunchError becomes text. Any other exception leaves the helper and fails the test.
    try {
      acceptRunningService(data, owner, 42421, files_);
      return "";
    } catch (const LaunchError& error) {
      return error.description;
    }
  }

  fs::path dir_;
  ServiceFiles files_;
};

// The service record is read as every inspection reads: a record the launch
// cannot use is absent, one it must not open stops the launch, and nothing
// is changed by the look.
TEST(ServiceRecordInspection, RecordsAreJudgedLikeEveryInspectedFile) {
  struct Case {
    const char* what;
    std::function<void(const testing::ScratchFolder&)> lay;
    Verdict::State state;
    std::optional<ErrorKind> kind;
  };
  const auto put = [](const char* text) {
    return [=](const testing::ScratchFolder& dir) {
      dir.put("service-process.json", text);
    };
  };
  const Case cases[] = {
      {"record",
       put(R"({"port": 1024, "pid": 7})"),
       Verdict::State::kValid,
       {}},
      {"record of a port the launch never uses",
       put(R"({"port": 80})"),
       Verdict::State::kAbsent,
       {}},
      {"record that is no JSON", put("{"), Verdict::State::kAbsent, {}},
      {"pipe as the record",
       [](const testing::ScratchFolder& dir) {
         ASSERT_EQ(::mkfifo(dir.path("service-process.json").c_str(), 0600), 0);
       },
       Verdict::State::kInvalid, ErrorKind::kUnsafe},
  };
  for (const Case& c : cases) {
    testing::ScratchFolder dir;
    c.lay(dir);
    const auto before = dir.snapshot();
    const Verdict verdict = inspectServiceRecord(dir.root());
    EXPECT_EQ(verdict.state, c.state) << c.what;
    EXPECT_EQ(verdict.error ? std::optional(verdict.error->kind) : std::nullopt,
              c.kind)
        << c.what;
    EXPECT_EQ(testing::failureKind([&] { verdict.orFail(); }), c.kind)
        << c.what;
    EXPECT_EQ(dir.snapshot(), before) << c.what;
  }
}

TEST_F(ExistingServiceTest, DecidesByTheFirstRowThatApplies) {
  // Here the folder name is an e followed by the combining accent U+0301, while files_.store holds
  // the single character U+00E9. A comparison of bytes would take them for two saves.
  const std::string decomposed_store =
      (dir_ / "Save\u0301" / "service.json").string();
  struct Case {
    const char* what;
    Json change;  // merged over a sound reply; null removes the member
    std::string expected;
  };
  // The rows also pin the order of the checks: service name, then store, then protocol. With store
  // "/x" and protocol 0 both later checks would object, and the store's message is expected. A
  // protocol of 7.0 counts as a whole number, 2.5 does not.
  const Case cases[] = {
      {"sound", Json::object(), ""},
      {"any positive protocol", {{"local_profile_protocol", 7.0}}, ""},
      {"other normalisation", {{"store_path", decomposed_store}}, ""},
      {"extra members ignored", {{"id", 5}, {"status", "bad"}}, ""},
      {"no service", {{"service", nullptr}}, kOtherService},
      {"service not a string", {{"service", 1}}, kOtherService},
      {"service in capitals", {{"service", "KESTRUNE.LOCAL"}}, kOtherService},
      {"service with a space", {{"service", "kestrune.local "}}, kOtherService},
      // A foreign service is named as such whatever else it says.
      {"foreign, no protocol",
       {{"service", "other"}, {"local_profile_protocol", nullptr}},
       kOtherService},
      {"no store", {{"store_path", nullptr}}, kOtherService},
      {"store not a string", {{"store_path", 3}}, kOtherService},
      {"other save", {{"store_path", "/other/service.json"}}, kOtherService},
      {"trailing slash", {{"store_path", files_.store + "/"}}, kOtherService},
      {"other store, protocol 0",
       {{"store_path", "/x"}, {"local_profile_protocol", 0}},
       kOtherService},
      {"no protocol", {{"local_profile_protocol", nullptr}}, kOlderService},
      {"protocol 0", {{"local_profile_protocol", 0}}, kOlderService},
      {"protocol -1", {{"local_profile_protocol", -1}}, kOlderService},
      {"protocol 2.5", {{"local_profile_protocol", 2.5}}, kOlderService},
      {"protocol text", {{"local_profile_protocol", "1"}}, kOlderService},
  };
  for (const Case& c : cases) {
    // Each row starts from a fresh sound reply, so no change carries over into the next row.
    Json data = sound();
    for (const auto& [key, value] : c.change.items()) {
      if (value.is_null()) {
        data.erase(key);
      } else {
        data[key] = value;
      }
    }
    EXPECT_EQ(outcome(data), c.expected) << c.what;
  }
  EXPECT_EQ(outcome(Json::object()), kOtherService);
}

TEST_F(ExistingServiceTest, AnotherUsersListenerIsNeverThisSavesService) {
  // For this user's own listener the three replies below would give acceptance, the older-service
  // message and the missing-file message. A foreign owner gives the same refusal for all three, so
  // ownership must be decided before the reply is looked at.
  EXPECT_EQ(outcome(sound(), ListenerOwner::kForeign), kOtherService);
  Json older = sound();
  older["local_profile_protocol"] = 0;
  EXPECT_EQ(outcome(older, ListenerOwner::kForeign), kOtherService);
  fs::remove(files_.access);
  EXPECT_EQ(outcome(sound(), ListenerOwner::kForeign), kOtherService);
  // Where the system cannot say whose it is, the reply decides as before.
  EXPECT_EQ(outcome(sound(), ListenerOwner::kUnknown), kNoAccessFile);
}

TEST_F(ExistingServiceTest, MissingAccessFileIsCheckedLast) {
  fs::remove(files_.access);
  EXPECT_EQ(outcome(sound()), kNoAccessFile);
  EXPECT_FALSE(fs::exists(files_.access));  // not created here
  // Two things are wrong now, the protocol and the missing file. The protocol's message must win,
  // which puts the file check last.
  Json older = sound();
  older["local_profile_protocol"] = 0;
  EXPECT_EQ(outcome(older), kOlderService);
}

// The stand-in engine as a local profile service for `store` on `port`.
class StandInService {
 public:
  // Returns once the service answers a health probe, or after 20 seconds without an answer; it
  // does not fail in that case, so the test's own expectations have to. The store and port on the
  // command line are what the launch can find the process by when the record is of no use.
  StandInService(const std::string& store, int port, const std::string& log)
      : child_(run(KESTRUNE_STUB_ENGINE_BINARY,
                   {"--script", "x", "--", "--store", store, "--port",
                    std::to_string(port)},
                   log, {})) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!health(port) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Waiting for the child reaps it and ensures that it has exited, so its listener is gone before
  // the next service is started on the same port.
  ~StandInService() {
    child_.terminate();
    int status = 0;
    ::waitpid(child_.pid(), &status, 0);
  }
  // A copy would terminate and wait for the same child a second time.
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

 private:
  ChildHandle child_;
};

TEST_F(ExistingServiceTest, ThisSavesServiceOnAnotherPortStopsTheLaunch) {
  const std::string multiplayer = dir_.string();
  const std::string record = multiplayer + "/service-process.json";
  const testing::ReservedPort service_port;
  const testing::ReservedPort chosen_port_held;
  // The service listens on one port while the launch asks for the other. The expected message has
  // to name the first, which shows that the service was really found and the chosen port not just
  // echoed.
  const int running = service_port.number();
  const int chosen = chosen_port_held.number();
  const std::string message =
      "This save's local profile service is already running on port " +
      std::to_string(running) + ". Use --port " + std::to_string(running) +
      " to open Beta with it.";
  // Hides the fixture's outcome() within this test. A null pointer means no record at all, while
  // an empty string writes an empty file. The old record is removed first, so every call starts
  // from a known state.
  const auto outcome = [&](const std::string* text) -> std::string {
    fs::remove(record);
    if (text != nullptr) testing::writeFile(record, *text);
    try {
      refuseSecondService(multiplayer, files_, chosen);
      return "";
    } catch (const LaunchError& error) {
      return error.description;
    }
  };
  // The port is pasted in as raw JSON, so callers can produce a number, a fraction or, with
  // quotes, a string.
  const auto naming = [](const std::string& port) {
    return R"({"pid": 1, "port": )" + port + R"(, "store": "x"})";
  };
  const std::string ours = naming(std::to_string(running));
  const std::string as_float = naming(std::to_string(running) + ".0");
  // Records that point nowhere, or at the chosen port: the service is found
  // all the same, by the port its command line names.
  const std::string astray[] = {"",
                                "{",
                                "[1]",
                                R"({"pid": 1})",
                                naming(Json(std::to_string(running)).dump()),
                                naming(std::to_string(running) + ".5"),
                                naming("80"),
                                naming("70000"),
                                naming(std::to_string(chosen))};

  // Nothing serves the save.
  EXPECT_EQ(outcome(&ours), "");
  EXPECT_EQ(outcome(nullptr), "");
  {
    // The block ends this service before the other save's service takes over its port.
    const StandInService service(files_.store, running, multiplayer + "/a.log");
    EXPECT_EQ(outcome(&ours), message);
    EXPECT_EQ(outcome(&as_float), message);  // the integer rule
    EXPECT_EQ(testing::readFile(record), as_float) << "the record is kept";
    EXPECT_EQ(outcome(nullptr), message) << "no record";
    // The message still names the running port, although none of these records leads there.
    for (const std::string& text : astray) {
      EXPECT_EQ(outcome(&text), message) << text;
    }
  }
  {
    // Another save's service on the recorded port is not this save's.
    const StandInService other(dir_.string() + "/other/service.json", running,
                               multiplayer + "/b.log");
    // The port matches but the store does not, neither in the reply nor on the command line, so
    // the launch may go on.
    EXPECT_EQ(outcome(&ours), "");
    EXPECT_EQ(outcome(nullptr), "");
  }
}

// One save reached by two paths: a service started through a link to it
// serves this save's database, so a launch through the other path starts no
// second service, and is told which path and how to stop it.
TEST_F(ExistingServiceTest, ThisSavesServiceThroughAnotherPathStopsTheLaunch) {
  const std::string multiplayer = dir_.string();
  const std::string record = multiplayer + "/service-process.json";
  fs::create_directories(fs::path(files_.store).parent_path());
  fs::create_symlink(fs::path(files_.store).parent_path(), dir_ / "link");
  const std::string linked = (dir_ / "link" / "service.json").string();
  const testing::ReservedPort service_port;
  const testing::ReservedPort chosen_port_held;
  const int running = service_port.number();
  const int chosen = chosen_port_held.number();
  const auto message = [&](int port) {
    return "This save's local profile service is already running on port " +
           std::to_string(port) +
           ", started through another path to this save: " + linked +
           ". Stop it with --stop-service, then open Beta again.";
  };

  // The reply on the chosen port names the store by the other path: it is
  // not reused, and no second service is started.
  Json data = sound();
  data["store_path"] = linked;
  EXPECT_EQ(outcome(data), message(42421));
  // Another user's listener is still just another service.
  EXPECT_EQ(outcome(data, ListenerOwner::kForeign), kOtherService);

  const auto refused = [&](const std::string* text) -> std::string {
    fs::remove(record);
    if (text != nullptr) testing::writeFile(record, *text);
    try {
      refuseSecondService(multiplayer, files_, chosen);
      return "";
    } catch (const LaunchError& error) {
      return error.description;
    }
  };
  const std::string naming =
      R"({"pid": 1, "port": )" + std::to_string(running) + R"(, "store": "x"})";
  const StandInService service(linked, running, multiplayer + "/a.log");
  // Found by the recorded port's answer, or by the process table.
  EXPECT_EQ(refused(&naming), message(running));
  EXPECT_EQ(refused(nullptr), message(running));
  const auto servers = servicesOf(ThisStore(files_.store));
  ASSERT_TRUE(servers.has_value());
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ(servers->front().store, linked);
  EXPECT_EQ(servers->front().port, running);
}

}  // namespace
}  // namespace kestrune
