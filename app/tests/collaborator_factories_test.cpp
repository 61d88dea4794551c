#include <gtest/gtest.h>

#include "app/collaborators/lud_manager.h"
#include "app/collaborators/message_gateway.h"
#include "app/collaborators/user_profile.h"
#include "app/tests/app_test_support.h"
#include "foundation/cmdline/command_line_parser.h"

namespace {

class CollaboratorFactoriesTest : public apptest::AppTest {};

class CountingIngest : public Ingest {
 public:
  CountingIngest() { ++made; }
  bool sendAnalyticsEvent(const std::string&, const std::string&, const std::string&, const std::string&,
                          const std::string&, const std::map<std::string, std::string>&) override {
    return true;
  }
  static inline int made = 0;
};

TEST_F(CollaboratorFactoriesTest, PlainImplementationsDoNothingAndSaySo) {
  apptest::CallbackCapture capture;
  auto profile = app::create(&app::CollaboratorFactories::userProfile);
  EXPECT_FALSE(profile->checkIfUserLoggedIn());
  auto gateway = app::create(&app::CollaboratorFactories::messageGateway);
  EXPECT_FALSE(gateway->InitMessageGateway(CommandLineParser()));
  gateway->blessHelperTool();
  auto lud = app::create(&app::CollaboratorFactories::ludManager);
  EXPECT_NE(lud, nullptr);
  for (const char* text : {"UserProfile: no implementation installed, checkIfUserLoggedIn does nothing",
                           "MessageGateway: no implementation installed, InitMessageGateway does nothing",
                           "MessageGateway: no implementation installed, blessHelperTool does nothing",
                           "LUDManager: no implementation installed, construction does nothing"})
    EXPECT_TRUE(capture.contains(text, zuvu::LOG_LEVEL_DEBUG)) << text;
  for (const auto& line : capture.lines()) EXPECT_EQ(line.library, "QevB");
}

TEST_F(CollaboratorFactoriesTest, SingletonsComeFromTheRegistryAndCanBeReset) {
  CountingIngest::made = 0;
  app::collaboratorFactories().ingest = [] { return std::make_unique<CountingIngest>(); };
  Ingest* first = Ingest::getInstance();
  EXPECT_EQ(Ingest::getInstance(), first);
  EXPECT_EQ(CountingIngest::made, 1);
  EXPECT_NE(dynamic_cast<CountingIngest*>(first), nullptr);
  Ingest::destroyInstance();
  Ingest::destroyInstance();
  app::resetCollaboratorFactories();
  Ingest* plain = Ingest::getInstance();
  EXPECT_EQ(dynamic_cast<CountingIngest*>(plain), nullptr);
  EXPECT_EQ(CountingIngest::made, 1);
  EXPECT_NE(VODWrapper::getInstance(), nullptr);
  EXPECT_EQ(VODWrapper::getInstance(), VODWrapper::getInstance());
}

}  // namespace
