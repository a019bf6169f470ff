// Ownership records on real files: the record format, connect/restore round
// trips, user edits, other owners, the all-or-nothing write and its rollback,
// and a crash (kill -9) at every write.

#include "agents/ownership/ownership_record.h"

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <gtest/gtest.h>

#include "agents/ownership/restore_plan.h"
#include "support/ownership_support.h"

namespace velmora::agents {
namespace {

namespace fs = std::filesystem;
using test_support::present;
using test_support::read_bytes;
using test_support::TempHome;
using test_support::write_file;

// Has to be 9527, because the expected texts below spell that number out.
constexpr std::uint16_t kPort = test_support::kTestPort;

// The `zeta` line is not indented, so this text differs from what a JSON writer would produce.
// That lets byte comparisons tell the user's original text from a rewritten copy with the same
// values.
const std::string kSettings = "{\n  \"theme\": \"dark\",\n\"zeta\": 1}";  // unsorted, no final newline
// What the gateway writes over `kSettings`: an env block and a model are added and the layout is
// normalised. Tests edit it with `find("velmora/r")`, which hits the first occurrence only, so
// they change ANTHROPIC_MODEL and leave the top-level model alone.
const std::string kConnected =
    "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:9527\",\n    \"ANTHROPIC_MODEL\": "
    "\"velmora/r\"\n  },\n  \"model\": \"velmora/r\",\n  \"theme\": \"dark\",\n  \"zeta\": 1\n}";

// GoogleTest builds a new fixture for each test, so each gets its own home directory. Loops inside
// one test share it and must reset their files themselves.
class OwnershipRecordTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& name) const { return home_.path() / "agent" / name; }
  TempHome home_;
};

// The record repeats the full text of the config before and after connecting, so only its owner
// may read or write it. The order of members is part of the format checked here, as is the missing
// newline at the end.
TEST_F(OwnershipRecordTest, RecordIsCompactPrivateAndOrdered) {
  const fs::path settings = file("settings.json");
  write_file(settings, kSettings);
  ASSERT_TRUE(take_config_ownership({settings}, kPort, {kSettings}, {kConnected}).ok());
  const fs::path record = ownership_record_path(settings);
  EXPECT_EQ(record.filename(), "settings.json.velmora-owner.json");
  const std::string text = read_bytes(record);
  // `rfind` with position 0 can match only at the very start, which makes this a prefix check.
  EXPECT_EQ(text.rfind("{\"port\":9527,\"original\":", 0), 0u) << text;
  EXPECT_LT(text.find("\"original\""), text.find("\"applied\""));
  EXPECT_LT(text.find("\"applied\""), text.find("\"model_ids\""));
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(test_support::mode_of(record), 0600u);
  EXPECT_EQ(read_bytes(settings), kConnected);
}

// Having no record is a success without a value, while a malformed record is an error.
// `record_names_port` folds both into false. Unknown members are ignored and a missing `original`
// is accepted, but `applied` is required.
TEST_F(OwnershipRecordTest, ReadingRecords) {
  const fs::path f = file("a.json");
  write_file(f, "{}");
  Result<std::optional<std::uint16_t>> none = recorded_owner_port(f);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  write_file(ownership_record_path(f), R"({"extra":[1],"port":9526,"applied":"{}"})");
  ASSERT_TRUE(recorded_owner_port(f).ok());
  EXPECT_EQ(*recorded_owner_port(f).value(), 9526);
  EXPECT_TRUE(record_names_port(f, 9526));
  EXPECT_FALSE(record_names_port(f, 9527));

  struct Bad {
    const char* label;
    const char* text;
  };
  // Each text replaces the one before it in the same record. A repeated port is refused even when
  // both values agree, and 70000 must be rejected rather than narrowed, since in 16 bits it would
  // become 4464.
  for (const Bad& bad : {Bad{"no applied", R"({"port":9527,"original":null})"},
                         Bad{"port given twice", R"({"port":9527,"port":9527,"applied":""})"},
                         Bad{"port out of range", R"({"port":70000,"applied":""})"},
                         Bad{"text after the object", R"({"port":9527,"applied":""} x)"}}) {
    write_file(ownership_record_path(f), bad.text);
    EXPECT_FALSE(recorded_owner_port(f).ok()) << bad.label;
    EXPECT_FALSE(record_names_port(f, 9527)) << bad.label;
    // Releasing over an unreadable record succeeds with false, meaning nothing was released, and
    // the config must stay untouched.
    Result<bool> released = release_ownership(f, 9527);
    ASSERT_TRUE(released.ok()) << bad.label;
    EXPECT_FALSE(*released) << bad.label;
    EXPECT_EQ(read_bytes(f), "{}") << bad.label;
  }
}

TEST_F(OwnershipRecordTest, ConnectThenReleaseIsByteIdenticalAndRemovesRecord) {
  const fs::path settings = file("settings.json");
  write_file(settings, kSettings);
  ASSERT_TRUE(take_config_ownership({settings}, kPort, {kSettings}, {kConnected}).ok());
  Result<bool> released = release_ownership(settings, kPort);
  ASSERT_TRUE(released.ok()) << released.error().full_message();
  EXPECT_TRUE(*released);
  EXPECT_EQ(read_bytes(settings), kSettings);
  EXPECT_FALSE(present(ownership_record_path(settings)));
}

TEST_F(OwnershipRecordTest, FileCreatedByConnectIsDeleted) {
  const fs::path settings = file("new.json");
  // No text before the connection means that there was no file. That is what later turns the
  // restore into a deletion instead of a write of empty text.
  ASSERT_TRUE(take_config_ownership({settings}, kPort, {std::nullopt}, {kConnected}).ok());
  ASSERT_EQ(restore_owned_config(settings, kPort).value(), (RestorePlan{RestorePlan::Kind::Delete, {}}));
  ASSERT_TRUE(release_ownership(settings, kPort).ok());
  EXPECT_FALSE(present(settings));
  EXPECT_FALSE(present(ownership_record_path(settings)));
}

TEST_F(OwnershipRecordTest, ConnectTwiceKeepsTheFirstOriginal) {
  const fs::path settings = file("settings.json");
  write_file(settings, kSettings);
  ASSERT_TRUE(take_config_ownership({settings}, kPort, {kSettings}, {kConnected}).ok());
  std::string second = kConnected;
  second.replace(second.find("velmora/r"), 9, "velmora/s");
  // The text passed as found in the file already holds gateway values. It is compared with the
  // existing record instead of being stored as a new original; otherwise the release would hand
  // back a config that still names the gateway.
  ASSERT_TRUE(take_config_ownership({settings}, kPort, {second}, {second}).ok());
  ASSERT_TRUE(release_ownership(settings, kPort).ok());
  EXPECT_EQ(read_bytes(settings), kSettings);
}

TEST_F(OwnershipRecordTest, UserEditSurvivesReleaseAndGatewayValuesGo) {
  const fs::path settings = file("settings.json");
  write_file(settings, kSettings);
  ASSERT_TRUE(take_config_ownership({settings}, kPort, {kSettings}, {kConnected}).ok());
  std::string edited = kConnected;
  edited.replace(edited.find("\"dark\""), 6, "\"light\"");
  write_file(settings, edited);
  ASSERT_TRUE(release_ownership(settings, kPort).ok());
  // The merged values differ from the original's, so the original bytes cannot be reused and the
  // result is written out afresh, which is why `zeta` is now indented. The env block and the model
  // are gone.
  EXPECT_EQ(read_bytes(settings), "{\n  \"theme\": \"light\",\n  \"zeta\": 1\n}");
}

// The counterpart of the previous test: here only a gateway value was switched, so the merge
// yields the original's values and the original text comes back byte for byte, layout included.
TEST_F(OwnershipRecordTest, EditOfGatewayValuesOnlyRestoresTheOriginalBytes) {
  const fs::path settings = file("settings.json");
  write_file(settings, kSettings);
  ASSERT_TRUE(take_config_ownership({settings}, kPort, {kSettings}, {kConnected}).ok());
  std::string switched = kConnected;
  switched.replace(switched.find("velmora/r"), 9, "velmora/s");
  write_file(settings, switched);
  ASSERT_TRUE(release_ownership(settings, kPort).ok());
  EXPECT_EQ(read_bytes(settings), kSettings);
}

TEST_F(OwnershipRecordTest, UserEditBetweenConnectsIsFoldedIntoTheOriginal) {
  const fs::path settings = file("settings.json");
  write_file(settings, kSettings);
  ASSERT_TRUE(take_config_ownership({settings}, kPort, {kSettings}, {kConnected}).ok());
  std::string edited = kConnected;
  edited.replace(edited.find("\"zeta\": 1"), 9, "\"zeta\": 2");
  write_file(settings, edited);
  // The third argument is the text found in the file and the fourth the text to write. The first
  // carries the user's `zeta` of 2, which is merged into the recorded original before the second
  // overwrites it in the file.
  ASSERT_TRUE(take_config_ownership({settings}, kPort, {edited}, {kConnected}).ok());
  std::optional<agents::Journal> journal = read_ownership_record(settings).value();
  // Both levels are checked before they are dereferenced: a record may exist and still have no
  // original.
  ASSERT_TRUE(journal && journal->original);
  EXPECT_EQ(*journal->original, "{\n  \"theme\": \"dark\",\n  \"zeta\": 2\n}");
  ASSERT_TRUE(release_ownership(settings, kPort).ok());
  EXPECT_EQ(read_bytes(settings), *journal->original);
}

// A reconnection that wrote its record and died before the file: the file
// still holds the previous connection's text, which the record keeps as
// `previous`, so neither the restore nor the next connection mistakes that
// text for the user's edits.
TEST_F(OwnershipRecordTest, ReconnectStoppedBetweenRecordAndFileKeepsTheOriginal) {
  const fs::path settings = file("settings.json");
  write_file(settings, kSettings);
  ASSERT_TRUE(take_config_ownership({settings}, kPort, {kSettings}, {kConnected}).ok());
  // The next connection's text has no env block: the first one's would look added by the user.
  const std::string next = "{\n  \"model\": \"velmora/s\",\n  \"theme\": \"dark\",\n  \"zeta\": 1\n}";
  // Writes the record alone, which leaves the same state on disk as a stop just before the config
  // write. The third argument is the text the file holds now; since a record already exists, it
  // ends up as `previous`, and the original stays the user's.
  ASSERT_TRUE(write_ownership_record(settings, kPort, kConnected, next, {"velmora/s"}).ok());
  std::optional<agents::Journal> journal = read_ownership_record(settings).value();
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ(journal->previous, kConnected);
  EXPECT_EQ(journal->original, kSettings);
  const std::string text = read_bytes(ownership_record_path(settings));
  EXPECT_LT(text.find("\"model_ids\""), text.find("\"previous\"")) << text;

  Result<RestorePlan> plan = restore_owned_config(settings, kPort);
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  // The file matches `previous`, not `applied`, and the plan is still the untouched original text.
  // Compared with `applied` alone, the env block would be in neither the original nor the applied
  // text and would be kept as a user addition.
  EXPECT_EQ(*plan, (RestorePlan{RestorePlan::Kind::Write, kSettings}));

  // The next start reconnects over it: the original stays the user's.
  ASSERT_TRUE(take_config_ownership({settings}, kPort, {kConnected}, {next}).ok());
  EXPECT_EQ(read_ownership_record(settings).value()->original, kSettings);
  // Takes the value, not just `ok()`, because a release that finds nothing to release is also a
  // success.
  ASSERT_TRUE(release_ownership(settings, kPort).value());
  EXPECT_EQ(read_bytes(settings), kSettings);
}

// A record written over a file that already holds the new text needs no
// `previous`: the four members every reader knows.
TEST_F(OwnershipRecordTest, RecordWithoutAPendingWriteHasFourMembers) {
  const fs::path settings = file("settings.json");
  write_file(settings, kSettings);
  ASSERT_TRUE(take_config_ownership({settings}, kPort, {kSettings}, {kConnected}).ok());
  ASSERT_TRUE(take_config_ownership({settings}, kPort, {kConnected}, {kConnected}).ok());
  // Searching the raw text shows that the member is left out entirely rather than written as null,
  // which reading the record back would not prove.
  EXPECT_EQ(read_bytes(ownership_record_path(settings)).find("\"previous\""), std::string::npos);
  EXPECT_EQ(read_ownership_record(settings).value()->previous, std::nullopt);
}

// Deleting the file counts as the user's choice and wins over the recorded original, so the
// release does not bring the file back. Only the record is left to remove.
TEST_F(OwnershipRecordTest, DeletedFileGivesDeleteAndReleaseRemovesOnlyTheRecord) {
  const fs::path settings = file("settings.json");
  const fs::path neighbour = file("other.json");
  write_file(settings, kSettings);
  write_file(neighbour, "keep");
  ASSERT_TRUE(take_config_ownership({settings}, kPort, {kSettings}, {kConnected}).ok());
  fs::remove(settings);
  EXPECT_EQ(restore_owned_config(settings, kPort).value().kind, RestorePlan::Kind::Delete);
  ASSERT_TRUE(release_ownership(settings, kPort).value());
  EXPECT_FALSE(present(settings));
  EXPECT_FALSE(present(ownership_record_path(settings)));
  EXPECT_EQ(read_bytes(neighbour), "keep");
}

// A record of another port is an ordinary answer, not an error: the plan is NotOwned and the
// release returns false. Both the config and the record must keep their exact bytes, because they
// belong to the other gateway.
TEST_F(OwnershipRecordTest, AnotherPortsRecordIsNotOwned) {
  const fs::path settings = file("settings.json");
  write_file(settings, kSettings);
  ASSERT_TRUE(take_config_ownership({settings}, 9526, {kSettings}, {kConnected}).ok());
  const std::string record = read_bytes(ownership_record_path(settings));
  EXPECT_EQ(restore_owned_config(settings, 9527).value().kind, RestorePlan::Kind::NotOwned);
  Result<bool> released = release_ownership(settings, 9527);
  ASSERT_TRUE(released.ok());
  EXPECT_FALSE(*released);
  EXPECT_EQ(read_bytes(settings), kConnected);
  EXPECT_EQ(read_bytes(ownership_record_path(settings)), record);
}

// The user's own text already named the gateway's port, so restoring it would leave the agent
// pointing at a gateway that had let go of it. Connecting is still allowed and the release is what
// fails, keeping file and record so that ownership is not lost.
TEST_F(OwnershipRecordTest, OriginalThatPointsAtTheGatewayIsRefused) {
  const fs::path settings = file("settings.json");
  const std::string by_hand = R"({"env":{"ANTHROPIC_BASE_URL":"http://localhost:9527"}})";
  write_file(settings, by_hand);
  ASSERT_TRUE(take_config_ownership({settings}, kPort, {by_hand}, {kConnected}).ok());
  const std::string record = read_bytes(ownership_record_path(settings));
  Result<bool> released = release_ownership(settings, kPort);
  ASSERT_FALSE(released.ok());
  EXPECT_EQ(released.error().message, kOriginalStillPoints);
  EXPECT_EQ(read_bytes(settings), kConnected);
  EXPECT_EQ(read_bytes(ownership_record_path(settings)), record);
}

TEST_F(OwnershipRecordTest, ConflictingEditThatStillPointsIsRefused) {
  const fs::path settings = file("settings.json");
  write_file(settings, kSettings);
  ASSERT_TRUE(take_config_ownership({settings}, kPort, {kSettings}, {kConnected}).ok());
  // None of the gateway's members remain, but `mine` is a user addition that the merge keeps, and
  // its URL still leads to the port. The refusal is therefore decided on the merged result, not on
  // the original, which is harmless here.
  const std::string edited = R"({"mine":"http://127.0.0.1:9527/x","theme":"dark","zeta":1})";
  write_file(settings, edited);
  Result<RestorePlan> plan = restore_owned_config(settings, kPort);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().message, settings.string() + std::string(kStillPointsAfterEdit));
  EXPECT_FALSE(release_ownership(settings, kPort).ok());
  EXPECT_EQ(read_bytes(settings), edited);
}

// Two files in order; `fail_at` names the write that fails.
struct RollbackCase {
  // `index` is the position in the list of paths, starting at 0, and `write` picks the record or
  // the config of that file.
  const char* label;
  std::size_t index;
  OwnershipWrite write;
};

TEST_F(OwnershipRecordTest, FailureRollsBackEveryFileAndRecord) {
  const fs::path first = file("config.json");
  const fs::path second = file("sub/models.json");
  for (const RollbackCase& c : {RollbackCase{"second config write", 1, OwnershipWrite::config},
                                RollbackCase{"second record write", 1, OwnershipWrite::record},
                                RollbackCase{"first config write", 0, OwnershipWrite::config}}) {
    // The first file is already owned (its record must come back as it was);
    // the second does not exist (it must not exist afterwards).
    write_file(first, kSettings);
    fs::remove(second);
    ASSERT_TRUE(take_config_ownership({first}, kPort, {kSettings}, {kConnected}).ok());
    const std::string first_record = read_bytes(ownership_record_path(first));
    OwnershipFaults faults;
    // Called before a write takes place, so the write that is refused has left nothing on disk and
    // only the earlier ones need undoing.
    faults.before_write = [&](std::size_t i, OwnershipWrite w) -> Status {
      if (i == c.index && w == c.write) return make_error("disk full");
      return ok_status();
    };
    // The first file holds `kConnected` on disk although the call is told `kSettings`. The
    // rollback has to bring back the bytes that were on disk, not the text passed in, and the
    // checks below tell the two apart.
    Status taken = take_config_ownership({first, second}, kPort, {kSettings, std::nullopt},
                                         {R"({"model":"velmora/z"})", R"({"models":[]})"}, faults);
    ASSERT_FALSE(taken.ok()) << c.label;
    EXPECT_EQ(taken.error().message, "disk full") << c.label;
    EXPECT_EQ(read_bytes(first), kConnected) << c.label;
    EXPECT_EQ(read_bytes(ownership_record_path(first)), first_record) << c.label;
    EXPECT_EQ(test_support::mode_of(ownership_record_path(first)), 0600u) << c.label;
    EXPECT_FALSE(present(second)) << c.label;
    EXPECT_FALSE(present(ownership_record_path(second))) << c.label;
    // Returns the first file to an unowned state, so that the next round does not start on this
    // round's record.
    ASSERT_TRUE(release_ownership(first, kPort).ok());
  }
}

TEST_F(OwnershipRecordTest, TextThatDoesNotParseWritesNothing) {
  const fs::path first = file("config.json");
  const fs::path second = file("config.yaml");
  write_file(first, kSettings);
  // The list in the second text is never closed. It is the last one given, so an untouched first
  // file shows that all texts are parsed before anything is written.
  Status taken = take_config_ownership({first, second}, kPort, {kSettings, std::nullopt}, {kConnected, "a: [1"});
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(read_bytes(first), kSettings);
  EXPECT_FALSE(present(ownership_record_path(first)));
  EXPECT_FALSE(present(second));
}

TEST_F(OwnershipRecordTest, IdsOfTheConnectionComeFromEveryFile) {
  const fs::path first = file("settings.json");
  const fs::path second = file("catalog.json");
  ASSERT_TRUE(take_config_ownership({first, second}, kPort, {std::nullopt, std::nullopt},
                                    {R"({"modelPicker":{"options":[{"model":"a"}]}})", R"({"models":[{"slug":"b"}]})"})
                  .ok());
  for (const fs::path& f : {first, second}) {
    // Id `a` comes from the first file and `b` from the second, in file order, and both records
    // get the full list. A restore of one file can then recognise a model that only the other one
    // lists.
    EXPECT_EQ(read_ownership_record(f).value()->model_ids, (std::vector<std::string>{"a", "b"}));
  }
}

TEST_F(OwnershipRecordTest, CodexCatalogueIdsCountForAnEditedConfig) {
  // An adopted record carries no ids: the catalogue beside the config lends its own.
  const fs::path config = file("config.toml");
  const fs::path catalog = file("velmora-models.json");
  // The config names its catalogue by path, and that path is how the ids are found when the record
  // itself has none.
  const std::string applied = "model = \"p/m\"\nmodel_catalog_json = \"" + catalog.string() + "\"\n";
  write_file(config, applied);
  write_file(catalog, R"({"models":[{"slug":"p/m"},{"slug":"q/n"}]})");
  ASSERT_TRUE(write_ownership_record(catalog, kPort, std::nullopt, read_bytes(catalog), {}).ok());
  ASSERT_TRUE(write_ownership_record(config, kPort, std::string("model = \"gpt-5\"\n"), applied, {}).ok());
  agents::Journal journal = *read_ownership_record(config).value();
  EXPECT_EQ(ownership_model_ids(config, journal), (std::vector<std::string>{"p/m", "q/n"}));
  // The user moves to `q/n` and adds a key. Nothing in the config's own record says that `q/n` is
  // the gateway's, so without the catalogue it would be kept as the user's choice instead of going
  // back to `gpt-5`.
  write_file(config, "model = \"q/n\"\nmodel_catalog_json = \"" + catalog.string() + "\"\nuser = 1\n");
  Result<RestorePlan> plan = restore_owned_config(config, kPort);
  ASSERT_TRUE(plan.ok()) << plan.error().full_message();
  // The text is written anew by the TOML writer, hence the single quotes. The catalogue path was
  // added by the gateway and goes, and the user's key stays.
  EXPECT_EQ(plan->text, "model = 'gpt-5'\nuser = 1\n");
  // Owned by another port, the catalogue lends nothing.
  ASSERT_TRUE(write_ownership_record(catalog, 9526, std::nullopt, read_bytes(catalog), {}).ok());
  EXPECT_TRUE(ownership_model_ids(config, journal).empty());
}

TEST_F(OwnershipRecordTest, AdoptionRecordsTheReconstructedOriginal) {
  const fs::path settings = file("settings.json");
  const std::string current =
      R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:9526","ANTHROPIC_MODEL":"velmora/x","MINE":"1"}})";
  write_file(settings, current);
  const std::string legacy = R"({"env":{"ANTHROPIC_MODEL":"opus","MINE":"0"}})";
  // The original is rebuilt from the current text, using the older copy only at the listed paths.
  // ANTHROPIC_MODEL returns to `opus`, ANTHROPIC_BASE_URL is dropped because the older copy lacks
  // it, and MINE stays at the current "1" instead of "0" because it is not listed. A path found in
  // neither text creates nothing.
  ASSERT_TRUE(adopt_legacy_ownership(settings, 9526, legacy,
                                     {"/env/ANTHROPIC_BASE_URL", "/env/ANTHROPIC_MODEL", "/missing/deep"})
                  .ok());
  agents::Journal journal = *read_ownership_record(settings).value();
  EXPECT_EQ(journal.port, 9526);
  EXPECT_EQ(journal.applied, current);
  EXPECT_EQ(*journal.original, "{\n  \"env\": {\n    \"ANTHROPIC_MODEL\": \"opus\",\n    \"MINE\": \"1\"\n  }\n}");
  // Adoption writes the record only. The config keeps its gateway values until a release.
  EXPECT_EQ(read_bytes(settings), current);
  // A second adoption leaves the existing record alone.
  ASSERT_TRUE(adopt_legacy_ownership(settings, 9527, std::nullopt, {"/env"}).ok());
  EXPECT_EQ(read_ownership_record(settings).value()->port, 9526);
}

// With no current text there is nothing to record as applied, so adoption succeeds without
// creating either file, even though an older copy is supplied.
TEST_F(OwnershipRecordTest, AdoptionSkipsAFileThatNoLongerExists) {
  const fs::path gone = file("gone.json");
  ASSERT_TRUE(adopt_legacy_ownership(gone, kPort, std::string("{}"), {"/model"}).ok());
  EXPECT_FALSE(present(gone));
  EXPECT_FALSE(present(ownership_record_path(gone)));
}

// The state a crash may leave: per file, either as before (its record may
// already be the new one) or fully connected with its record.
void expect_before_or_connected(const fs::path& path, const std::optional<std::string>& before,
                                const std::string& connected, const std::string& label) {
  // No `before` text means that the file did not exist, so being as before then means being
  // absent.
  const bool is_before = before ? present(path) && read_bytes(path) == *before : !present(path);
  if (is_before) return;
  // An ASSERT that fails here leaves only this helper; the calling test goes on with its next
  // statement.
  ASSERT_TRUE(present(path)) << label;
  EXPECT_EQ(read_bytes(path), connected) << label;
  Result<std::optional<agents::Journal>> record = read_ownership_record(path);
  ASSERT_TRUE(record.ok() && record->has_value()) << label;
  EXPECT_EQ((*record)->applied, connected) << label;
}

// Two files with a record and a config each make four writes. Steps 0 to 3 stop a first connection
// before each of them, and steps 4 to 7 do the same to a reconnection: step 6 is a reconnection
// killed before its third write.
TEST_F(OwnershipRecordTest, KillAtEveryWriteLeavesFilesBeforeOrConnectedAndRestorable) {
  const fs::path first = file("settings.json");
  const fs::path second = file("catalog.json");
  const std::string catalog = R"({"models":[{"slug":"p/m"}]})";
  std::string earlier = kConnected;  // the connection a reconnect replaces
  earlier.replace(earlier.find("velmora/r"), 9, "velmora/q");
  for (std::size_t step = 0; step < 8; ++step) {
    const bool reconnect = step >= 4;
    // Rounds share one home, so the files and both records are reset by hand before each.
    write_file(first, kSettings);
    fs::remove(second);
    for (const fs::path& f : {first, second}) fs::remove(ownership_record_path(f));
    if (reconnect) {
      ASSERT_TRUE(take_config_ownership({first}, kPort, {kSettings}, {earlier}).ok());
    }
    // Read from disk because it varies: `kSettings` for a first connection, `earlier` for a
    // reconnection.
    const std::string first_before = read_bytes(first);
    // The connection runs in a child process so that the signal ends only the child, and the
    // parent can inspect the files it left behind.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      OwnershipFaults faults;
      std::size_t n = 0;
      faults.before_write = [&](std::size_t, OwnershipWrite) -> Status {
        // SIGKILL cannot be caught and no destructor runs, so the rollback gets no chance to tidy
        // up. The count runs across both files, and comparing before incrementing makes step 0 die
        // with nothing written.
        if (n++ == step % 4) ::raise(SIGKILL);
        return ok_status();
      };
      Status taken =
          take_config_ownership({first, second}, kPort, {kSettings, std::nullopt}, {kConnected, catalog}, faults);
      ::_exit(taken.ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that finished normally would mean that the chosen write was never reached, and the
    // round would have tested nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << step;
    const std::string label =
        std::string(reconnect ? "reconnect" : "connect") + " killed before write " + std::to_string(step % 4);
    expect_before_or_connected(first, first_before, kConnected, label);
    expect_before_or_connected(second, std::nullopt, catalog, label);
    // Checks `ok()` only: a file whose record had not been written yet has nothing to release and
    // may answer false. The file checks below then require the same end state for every kill
    // point.
    for (const fs::path& f : {first, second}) ASSERT_TRUE(release_ownership(f, kPort).ok()) << label;
    EXPECT_EQ(read_bytes(first), kSettings) << label;
    EXPECT_FALSE(present(second)) << label;
    EXPECT_FALSE(present(ownership_record_path(first))) << label;
    EXPECT_FALSE(present(ownership_record_path(second))) << label;
  }
}

}  // namespace
}  // namespace velmora::agents
