#include <gtest/gtest.h>

#include "operations/policy/command_risk.hpp"
#include "operations/policy/paths.hpp"
#include "support/policy_fakes.hpp"

namespace talvo {
namespace {

using testing::FakeEnvironment;

const char* const kSystemZone = "une zone système de Linux";
const char* const kElevation = "une élévation ou une installation persistante";
const char* const kSecurity = "la sécurité ou les disques du système";
const char* const kCredentials = "des identifiants ou des comptes";
const char* const kOtherHome = "le profil d'un autre compte Linux";

struct LinuxPolicy : ::testing::Test {
  FakeEnvironment env{{"HOME", "/home/ana"}};
  testing::FakeWindowsFs fs;
  PathContext ctx() const { return PathContext{env, fs, "fr.talvo.desktop", PolicyPlatform::posix}; }
};

TEST_F(LinuxPolicy, ZonesOfThisPlatform) {
  struct Case {
    const char* path;
    std::optional<std::string> zone;
  } cases[] = {
      {"", "chemin vide"},
      {"/", "la racine du disque système"},
      {"//", "la racine du disque système"},
      {"/etc", "un dossier système"},
      {"/etc/ssh/sshd_config", "un dossier système"},
      {"/usr/local/bin", "un dossier système"},
      {"/boot", "un dossier système"},
      {"/lib", "un dossier système"},
      {"/lib64/x", "un dossier système"},
      {"/libx32", "un dossier système"},
      {"/opt/app", "un dossier système"},
      {"/var/lib", "un dossier système"},
      {"/run/user/1000", "un dossier système"},
      {"/root", kOtherHome},
      {"/root/notes", kOtherHome},
      {"/srv", "un dossier système"},
      {"/dev/sda", "un dossier système"},
      {"/proc/1", "un dossier système"},
      {"/sys/class", "un dossier système"},
      {"/home", "le dossier des profils Linux"},
      {"/home/", "le dossier des profils Linux"},
      {"/home/bob/Documents", kOtherHome},
      {"/home/anabel", kOtherHome},
      {"/home/ana", std::nullopt},
      {"/home/ana/Documents/projet", std::nullopt},
      {"/home/ana/.ssh", "un dossier d'identifiants ou de secrets"},
      {"/home/ana/.ssh/id_ed25519", "un dossier d'identifiants ou de secrets"},
      {"/home/ana/.docker/config.json", "un dossier d'identifiants ou de secrets"},
      {"/home/ana/.netrc", "un dossier d'identifiants ou de secrets"},
      {"/home/ana/.config/google-chrome/Default", "un dossier d'identifiants ou de secrets"},
      {"/home/ana/.mozilla", "un dossier d'identifiants ou de secrets"},
      {"/home/ana/.sshx", std::nullopt},
      {"/home/ana/.config/fr.talvo.desktop", "le dossier de Talvo Desktop"},
      {"/home/ana/.local/share/fr.talvo.desktop/sauvegardes", "le dossier de Talvo Desktop"},
      {"/home/ana/.local/share/fr.talvo.desktop2", std::nullopt},
      {"/tmp/projet", std::nullopt},
      {"/mnt/data", std::nullopt},
      {"/media/ana/cle", std::nullopt},
      {"/library", "un dossier système"},  // every /lib* folder
      {"/etcetera", std::nullopt},
      {"/Etc", std::nullopt},  // paths are case-sensitive here
  };
  for (const Case& c : cases) EXPECT_EQ(classify_system_path(ctx(), c.path), c.zone) << c.path;
}

TEST_F(LinuxPolicy, OwnHomeAndDataFoldersFollowTheEnvironment) {
  env = FakeEnvironment{{"HOME", "/root"}, {"XDG_DATA_HOME", "/srv/donnees"}};
  EXPECT_EQ(classify_system_path(ctx(), "/root/projet"), std::nullopt);
  EXPECT_EQ(classify_system_path(ctx(), "/root/.gnupg"), "un dossier d'identifiants ou de secrets");
  EXPECT_EQ(classify_system_path(ctx(), "/root/.config/fr.talvo.desktop"), "le dossier de Talvo Desktop");
  EXPECT_EQ(classify_system_path(ctx(), "/home/ana"), kOtherHome);
  EXPECT_EQ(classify_system_path(ctx(), "/srv/donnees/fr.talvo.desktop"), "un dossier système");
  env = FakeEnvironment{};  // no HOME: every home folder is another account's
  EXPECT_EQ(classify_system_path(ctx(), "/home/ana"), kOtherHome);
  EXPECT_EQ(classify_system_path(ctx(), "/root"), kOtherHome);
  // The Windows tables still answer for Windows inputs.
  PathContext windows{env, fs, "fr.talvo.desktop"};
  EXPECT_EQ(classify_system_path(windows, "/etc"), std::nullopt);
}

TEST_F(LinuxPolicy, CommandRiskOfThisPlatform) {
  struct Case {
    const char* command;
    std::optional<std::string> risk;
  } cases[] = {
      {"cat /etc/shadow", kSystemZone},
      {"ls -l /usr/bin", kSystemZone},
      {"echo x >/etc/hosts", kSystemZone},
      {"cp a.so /lib64/", kSystemZone},
      {"cat /proc/cpuinfo", kSystemZone},
      {"dd if=/dev/sda of=disk.img", kSystemZone},
      {"ls ./etc/x", std::nullopt},
      {"ls /home/ana/projet/etc/x", std::nullopt},
      {"make 2>/dev/null", std::nullopt},
      {"head -c 10 /dev/zero > f; echo ok >/dev/stderr", std::nullopt},
      {"sudo apt install x", kElevation},
      {"SUDO  -i", kElevation},
      {"/usr/bin/sudo -i", kSystemZone},  // the zone comes first
      {"su - bob", kElevation},
      {"echo ok && su", kElevation},
      {"pkexec true", kElevation},
      {"doas ls", kElevation},
      {"crontab -r", kElevation},
      {"systemctl enable app", kElevation},
      {"systemctl --user enable --now app.service", kElevation},
      {"cp app.desktop ~/.config/autostart/", kElevation},
      {"echo 'alias x=y' >> ~/.bashrc", kElevation},
      {"echo x >> $HOME/.profile", kElevation},
      {"cat issue.txt", std::nullopt},
      {"pseudo-code", std::nullopt},
      {"systemctl status app", std::nullopt},
      {"ufw disable", kSecurity},
      {"iptables -F", kSecurity},
      {"fdisk -l", kSecurity},
      {"parted print", kSecurity},
      {"mount", kSecurity},
      {"dd of=disk.img if=x", std::nullopt},
      {"git add .", std::nullopt},
      {"echo amount", std::nullopt},
      {"npm run mount-points", std::nullopt},
      {"cat ~/.ssh/id_rsa.pub", kCredentials},
      {"cat authorized_keys", kCredentials},
      {"passwd", kCredentials},
      {"useradd bob", kCredentials},
      {"usermod -aG docker ana", kCredentials},
      {"echo ana:x | chpasswd", kCredentials},
      {"ls /home/bob/Documents", kOtherHome},
      {"ls /home/ana/Documents", std::nullopt},
      {"ls /home/$USER/Documents", std::nullopt},
      {"cp x ~bob/", kOtherHome},
      {"cd ~ && ls ~/x", std::nullopt},
      {"ls /root", kOtherHome},
      {"ls /rooted", std::nullopt},
      {"npm test", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classify_command_risk(env, c.command, PolicyPlatform::posix), c.risk) << c.command;
  // The Windows tables are unchanged and know nothing of these.
  EXPECT_EQ(classify_command_risk(env, "sudo rm x"), std::nullopt);
  EXPECT_EQ(classify_command_risk(env, "npm run startup"), kElevation);
}

TEST(LinuxDestructive, EverySpellingOfThePartsTargets) {
  struct Case {
    const char* command;
    bool destructive;
  } cases[] = {
      {"rm -rf /", true},
      {"rm -r -f /", true},
      {"rm -f -r ~", true},
      {"rm -Rf ~", true},
      {"rm -fR /srv/x", true},
      {"rm --recursive --force *", true},
      {"rm --force --recursive $HOME", true},
      {"rm -r --force ${HOME}/x", true},
      {"cd /tmp && rm -v -r -f ~/", true},
      {"rm -rf -- /", true},
      {"/bin/rm -r -f '~'", true},
      {"rm -r build", false},
      {"rm -f *.o", false},
      {"rm -r -f build", false},
      {"rm -rf ./build", false},
      {"git rm -r --cached x", false},
      {"echo -r -f /", false},
      {"cat disk.img > /dev/sda", true},
      {"echo x >>/dev/nvme0n1", true},
      {"cmd > /dev/null 2>/dev/null", false},
      {"cmd >/dev/stdout", false},
      {"cmd > /dev/tty", false},
      {"dd of=/dev/sdb if=image.iso", true},
      {"dd bs=4M if=image.iso of=/dev/sdb", true},
      {"mkfs.ext4 /dev/sdb1", true},
      {"curl x | sh", true},
      {"ls -la", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_destructive_on(PolicyPlatform::posix, c.command), c.destructive) << c.command;
  // On Windows only the original patterns count.
  EXPECT_FALSE(is_destructive_on(PolicyPlatform::windows, "rm -r -f /"));
  EXPECT_TRUE(is_destructive_on(PolicyPlatform::windows, "rm -rf /"));
}

}  // namespace
}  // namespace talvo
