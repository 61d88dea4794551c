// The product-information XML handed to the desktop application.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "app/features/features_data.h"
#include "app/tests/install_test_support.h"

namespace fs = std::filesystem;

namespace {

using insttest::InstallTest;

// Each test starts from the same configuration values with the workflow in LAUNCH_LUD. It writes
// the product XML into the scratch folder and checks the text read back.
class ProductXml : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    path_ = scratch_.sub("productInfo.xml");
    ConfigXml& config = ctx_->configXml;
    // The code is stored in lower case, yet the fresh-install test expects KBRD in the file.
    config.setValue("sapCode", "kbrd");
    config.setValue("locale", "fr_FR");
    config.setValue("actionList", "install");
    config.setValue("context_guid", "GUID-1");
    // Several rows depend on this state. The table test switches to LAUNCH_ODS in one case and
    // restores LAUNCH_LUD before every case.
    wm_->setCurrentState(LAUNCH_LUD);
  }
  // Both flags default to true. A failed creation is only an EXPECT, so the test goes on and reads
  // whatever is at the path.
  std::string write(bool actionList = true, bool sapCode = true) {
    EXPECT_TRUE(ctx_->configXml.createProductXml(path_, actionList, sapCode));
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

  std::string path_;
};

// Fixes the exact text, element order and tabs. The com name and origin get ":LUI" appended,
// context_params stays empty, and a fresh install writes mode "fresh".
TEST_F(ProductXml, FreshInstallListsProductAndContextInOrder) {
  ctx_->featuresData->refProductList = {"ref1", "ref2"};
  ctx_->configXml.setValue("userGuid", "user-7");
  ctx_->configXml.setValue("contextComName", "Web");
  ctx_->configXml.setValue("contextOrigin", "Mail");
  const std::string text = write();
  EXPECT_EQ(text,
            "<?xml version=\"1.0\"?>\n"
            "<product_info>\n"
            "\t<SAPCode>KBRD</SAPCode>\n"
            // The list element keeps its (empty) text, so its first child follows it directly.
            "\t<refProductList><refProduct>ref1</refProduct>\n"
            "\t\t<refProduct>ref2</refProduct>\n"
            "\t</refProductList>\n"
            "\t<actionList>install</actionList>\n"
            "\t<locale>fr_FR</locale>\n"
            "\t<context_guid>GUID-1</context_guid>\n"
            "\t<context_params></context_params>\n"
            "\t<context_user_guid>user-7</context_user_guid>\n"
            "\t<context_com_name>Web:LUI</context_com_name>\n"
            "\t<context_origin>Mail:LUI</context_origin>\n"
            "\t<context_lud_installation_mode>fresh</context_lud_installation_mode>\n"
            "\t<showCME>true</showCME>\n"
            "</product_info>\n");
}

TEST_F(ProductXml, RowsFollowInstallKindStateAndHandOver) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"desktop application only, no secondary code", [this] { ctx_->configXml.setValue("sapCode", "KQRT"); }, {},
       {"<SAPCode>", "<additionalProducts>"}},
      {"desktop application only with a secondary code",
       [this] {
         // With KQRT as the code no SAPCode element is written. A secondary code, when set, is
         // written in its place.
         ctx_->configXml.setValue("sapCode", "KQRT");
         ctx_->configXml.setValue("secondarySapCode", "SEC");
       },
       {"<SAPCode>SEC</SAPCode>"}, {"<additionalProducts>"}},
      {"update in LAUNCH_ODS",
       [this] {
         // Neither the com name nor the origin is set here, so an update in LAUNCH_ODS writes
         // "LUI" alone for both and drops the reference list.
         ctx_->updateWorkflow = true;
         ctx_->configXml.setValue("additionalProducts", "A,B");
         wm_->setCurrentState(LAUNCH_ODS);
       },
       {"<context_lud_installation_mode>update<", "<additionalProducts>A,B<", "<context_com_name>LUI<",
        "<context_origin>LUI<"},
       {"<refProductList"}},
      {"in-app launch after the hand-over",
       [this] {
         // After the hand-over, an in-app launch writes an empty reference list and leaves out the
         // product code and the user GUID.
         ctx_->configXml.setValue("isInAppInstaller", "true");
         ctx_->configXml.setValue("userGuid", "user-7");
         script_.odsLaunchFlag = true;
       },
       {"<refProductList></refProductList>", "<showCME>true<"}, {"<SAPCode>", "<context_user_guid>"}},
  };
  // The fixture is shared by all cases, so every value any case changes is reset first.
  for (const Case& c : cases) {
    ctx_->updateWorkflow = false;
    script_.odsLaunchFlag = false;
    wm_->setCurrentState(LAUNCH_LUD);
    for (const char* key : {"sapCode", "secondarySapCode", "additionalProducts", "isInAppInstaller", "userGuid"})
      ctx_->configXml.setValue(key, key == std::string("sapCode") ? "KBRD" : "");
    c.arrange();
    // The action-list flag is false, which is why each case expects no actionList element.
    const std::string text = write(false, true);
    for (const std::string& piece : c.present) EXPECT_TRUE(has(text, piece)) << c.name << ": " << piece << "\n" << text;
    for (const std::string& piece : c.absent) EXPECT_FALSE(has(text, piece)) << c.name << ": " << piece << "\n" << text;
    EXPECT_FALSE(has(text, "<actionList>")) << c.name;
  }
}

TEST_F(ProductXml, LinkAtThePathIsReplacedNotFollowedAndTheFileIsReadableByAll) {
  const std::string victim = scratch_.write("victim", "keep");
  // The writer must put a regular file in place of the link. The link's target keeps its content
  // and the new file gets mode 0644.
  fs::create_symlink(victim, path_);
  write();
  EXPECT_FALSE(fs::is_symlink(path_));
  std::ifstream in(victim);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  struct stat st {};
  // lstat, not stat, so a link left at the path would be seen as a link and fail S_ISREG.
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask keeps the set-id and sticky bits, so those must be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A dangling link too; a second call overwrites with the same context GUID.
  fs::remove(path_);
  fs::create_symlink(scratch_.sub("nowhere"), path_);
  const std::string first = write();
  const std::string second = write();
  // Following the dangling link would have created "nowhere".
  EXPECT_FALSE(fs::exists(scratch_.sub("nowhere")));
  // Equal texts show the context GUID is kept between calls.
  EXPECT_EQ(first, second);
  // No staging folder is left behind.
  for (const auto& entry : fs::directory_iterator(scratch_.path()))
    EXPECT_EQ(entry.path().filename().string().rfind(".productInfo.", 0), std::string::npos);
}

TEST_F(ProductXml, FileBelongsToTheConsoleUser) {
  // Changing a file's owner needs effective user ID 0, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
  compat::Settings::instance().setConsoleUser(compat::ConsoleUser{"someone", 4321, 4322, "/nowhere"});
  write();
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
}

TEST_F(ProductXml, UnwritableFolderFailsWithOneLine) {
  path_ = scratch_.sub("missing-folder/productInfo.xml");
  // The parent folder is not created for the file, so the write fails and the logged line quotes
  // the full path.
  EXPECT_FALSE(ctx_->configXml.createProductXml(path_, true, true));
  EXPECT_TRUE(recorder_.find("Could not write xml at path=\"" + path_ + "\""));
}

}  // namespace
