// What a run finds in the prefix from an earlier one: nothing at all where
// the prefix is no directory, and journals that are torn, damaged, planted
// or not root's. Only a journal of this installer's own says that an
// install was cut short, and none makes the run touch anything outside the
// places an install changes, or blocks the device for ever.
#include <string>
#include <vector>

#include "tests/device/harness.h"

namespace varo::device {
namespace {

const char* const kSmallLocal = "mount -t tmpfs -o size=64m tmpfs /usr/local\n";
const std::string kJournal = "/usr/local/.varo-install-journal";
const std::string kToken = "0123456789abcdef";
// Every name an install leaves beside the files.
const char* const kTokenNames = "find /usr/local -name '.*.varo-*'";

std::string head(const std::string& token = kToken) {
  return journalLines({"varo-install journal 2", "token " + token, "from 1.0.0", "to 1.1.0", "phase staging"});
}

using LeftBehind = DeviceTest;

// /usr/local is a file: no install was ever cut short there, and this one
// fails where it makes the prefix, before anything is stopped.
TEST_F(LeftBehind, APrefixThatIsAFileHoldsNoJournal) {
  const std::string release = publish({"1.1.0"});
  ASSERT_FALSE(HasFailure());
  Device dev("generic");
  ASSERT_TRUE(dev.run("rm -rf /usr/local && echo not a directory >/usr/local\n"
                      "inst run -base " + release + "\n"
                      "record file cat /usr/local\n"));
  Outcome r = dev.result("run");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "\n!! create /usr/local: mkdir /usr/local: not a directory\n");
  EXPECT_EQ(r.out.find("cut short"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.starts_with(said({kGeneric}))) << r.out;
  EXPECT_TRUE(r.out.ends_with(said({"signature and checksum verified"}))) << r.out;
  EXPECT_EQ(dev.recorded("file"), "not a directory\n");
}

// Journals a run did not write, or not as this installer writes them: each
// is refused and set aside with a line that says why, nothing outside the
// prefix is touched, nothing of the release inside it either, and the run
// goes on.
TEST_F(LeftBehind, APlantedJournalIsRefusedAndSetAside) {
  const std::string first = publish({"1.0.0"});
  const std::string second = publish({"1.1.0"});
  ASSERT_FALSE(HasFailure());
  const std::string body = journalLines({"phase stopping", "phase switching"});
  const struct {
    const char* name;
    std::string journal;
    std::string owner;
    std::string why;
  } cases[] = {
      {"outside",
       head() + journalLines({"file 0 /etc/varo-victim", "keep 1 /root/varo-kept", "dir /root"}) + body, "root",
       "was refused: it names \"/etc/varo-victim\", outside /usr/local"},
      {"nobody", head() + journalLines({"file 0 /usr/local/bin/varod"}) + body, "65534",
       "was refused: it is owned by user 65534, not root"},
      {"wayout", head("../../../../../etc") + journalLines({"file 0 /usr/local/bin/varod"}) + body, "root",
       "was refused: its token \"../../../../../etc\" is not 16 hexadecimal digits"},
      // As the installer before this one wrote it, which acted on it.
      {"older",
       "varo-install journal 1\ntoken " + kToken +
           "\nfrom 1.0.0\nto 1.1.0\nfile 0 /etc/varo-victim\nkeep 1 /root/varo-kept\nphase switching\n",
       "root", "was written by an older varo-install"},
  };
  Device dev("generic");
  std::string steps = std::string(kSmallLocal) +
                      "echo victim >/etc/varo-victim\n"
                      "echo kept >/root/varo-kept\n"
                      "echo kept too >/root/.varo-kept.varo-old-" + kToken + "\n"
                      "inst first -base " + first + "\n";
  for (const auto& c : cases) {
    const std::string n = c.name;
    dev.seed("/root/journal-" + n, c.journal, 0600);
    steps += "cp -p '/root/journal-" + n + "' " + kJournal + " && chown " + c.owner + " " + kJournal + "\n"
             "inst '" + n + "' -base " + second + "\n"
             "record '" + n + "-victims' cat /etc/varo-victim /root/varo-kept /root/.varo-kept.varo-old-" + kToken +
             "\n"
             "record '" + n + "-aside' cmp /root/journal-" + n + " " + kJournal + ".set-aside\n"
             "record '" + n + "-pids' daemons\n"
             "record '" + n + "-version' $DAEMON -version\n";
  }
  ASSERT_TRUE(dev.run(steps));
  ASSERT_EQ(dev.result("first").rc, 0) << dev.result("first").err;
  bool installed = false;
  for (const auto& c : cases) {
    const std::string n = c.name;
    SCOPED_TRACE(n);
    Outcome r = dev.result(n);
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with(said({kGeneric, kJournal + " " + c.why,
                                        "the release on disk is whole, so the journal was set aside as " + kJournal +
                                            ".set-aside"})))
        << r.out;
    EXPECT_EQ(r.out.find("cut short"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(installed ? "1.1.0 is already installed" : "installed 1.1.0"), std::string::npos) << r.out;
    installed = true;
    EXPECT_EQ(dev.recorded(n + "-victims"), "victim\nkept\nkept too\n");
    EXPECT_EQ(dev.result(n + "-aside").rc, 0) << "set aside as it was";
    EXPECT_NE(dev.recorded(n + "-pids"), "");
    EXPECT_EQ(dev.recorded(n + "-version"), "1.1.0\n");
  }
}

// A power cut tore the last line of a journal whose install had begun to
// stop the daemon: the next run reads it to its last whole line, puts the
// release back, starts its daemon and upgrades, leaving nothing behind.
TEST_F(LeftBehind, ATornJournalIsReadToItsLastWholeLine) {
  const std::string first = publish({"1.0.0"});
  const std::string second = publish({"1.1.0"});
  ASSERT_FALSE(HasFailure());
  Device dev("generic");
  dev.seed("/root/journal",
           head() + journalLines({"keep 1 /usr/local/bin/varo", "file 1 /usr/local/bin/varod", "phase stopping"}) +
               "phase swi",
           0600);
  ASSERT_TRUE(dev.run(std::string(kSmallLocal) + "inst first -base " + first + "\n"
                      "cp -p /root/journal " + kJournal + "\n"
                      "echo staged >/usr/local/bin/.varod.varo-new-" + kToken + "\n"
                      "ln /usr/local/bin/varo /usr/local/bin/.varo.varo-old-" + kToken + "\n"
                      "kill $(daemons)\n"
                      "inst again -base " + second + "\n"
                      "record pids daemons\n"
                      "record version $DAEMON -version\n"
                      "record left " + kTokenNames + "\n"
                      "record prefix ls -A /usr/local\n"));
  ASSERT_EQ(dev.result("first").rc, 0) << dev.result("first").err;
  Outcome r = dev.result("again");
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with(said({kGeneric, "the install of 1.1.0 was cut short; putting 1.0.0 back",
                                      "daemon running", "checking " + second})))
      << r.out;
  EXPECT_NE(r.out.find("   installed 1.1.0\n"), std::string::npos) << r.out;
  EXPECT_NE(dev.recorded("pids"), "");
  EXPECT_EQ(dev.recorded("version"), "1.1.0\n");
  EXPECT_EQ(dev.recorded("left"), "");
  EXPECT_EQ(dev.recorded("prefix"), "bin\nsbin\n");
}

}  // namespace
}  // namespace varo::device
