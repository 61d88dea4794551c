/*
 * Fills the application core's factory table with this component's implementations.
 * registerCollaborators sets two factories itself, installs the process-wide setup-program runner
 * at once, then hands the channel and hand-over groups to registerChannels and registerHandOver.
 * Each factory is a lambda that builds a new object on every call and returns it as the core's
 * base type, so the core never names these classes.
 */
#include "install/register_collaborators.h"

#include <memory>

#include "app/collaborators/collaborator_factories.h"
#include "install/assets/asset_downloader.h"
#include "install/brakt/brakt_exec_interface.h"
#include "install/compatibility/compatibility_check.h"
#include "install/gateway/message_gateway.h"
#include "install/handover/async_product_install_manager.h"
#include "install/handover/lud_manager.h"
#include "install/handover/product_install_manager.h"
#include "install/handover/vivuzo_ziduzez_helper.h"
#include "install/helper_tool/helper_tool_communicator.h"
#include "install/install_helper/install_helper_interface.h"
#include "install/other_installer/other_installer_handler.h"

namespace install {

void registerCollaborators(app::CollaboratorFactories& factories) {
  factories.assetDownloader = [] { return std::unique_ptr<::AssetDownloader>(new AssetDownloader()); };
  // Unlike the factories, the runner is made now, a single time, and set as the shared instance.
  factories.compatibilityCheck = [] { return std::unique_ptr<::CompatibilityCheck>(new CompatibilityCheck()); };
  ::BraktExecInterface::setInstance(std::make_unique<BraktExecInterface>());
  // Each call sets fields of its own, so the order of these steps changes nothing in the table.
  registerChannels(factories);
  registerHandOver(factories);
}

void registerHandOver(app::CollaboratorFactories& factories) {
  factories.ludManager = [] { return std::unique_ptr<::LUDManager>(new LUDManager()); };
  factories.asyncProductInstallManager = [] {
    return std::unique_ptr<::AsyncProductInstallManager>(new AsyncProductInstallManager());
  };
  factories.productInstallManager = [] {
    return std::unique_ptr<::ProductInstallManager>(new ProductInstallManager());
  };
  factories.vivuzoZiduzezHelper = [] {
    return std::unique_ptr<::VivuzoZiduzezHelper>(new VivuzoZiduzezHelper());
  };
}

void registerChannels(app::CollaboratorFactories& factories) {
  factories.messageGateway = [] { return std::unique_ptr<::MessageGateway>(new MessageGateway()); };
  // This factory builds HelperToolCommunicatorHandle, not a class named like the field's type.
  factories.helperToolCommunicator = [] {
    return std::unique_ptr<::HelperToolCommunicator>(new HelperToolCommunicatorHandle());
  };
  factories.installHelperInterface = [] {
    return std::unique_ptr<::InstallHelperInterface>(new InstallHelperInterface());
  };
  // Inside namespace install the unqualified name means this component's class, which derives from
  // the core's ::OtherInstallerHandler.
  factories.otherInstallerHandler = [] {
    return std::unique_ptr<::OtherInstallerHandler>(new OtherInstallerHandler());
  };
}

}  // namespace install
