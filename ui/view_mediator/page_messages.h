// Names of the native-to-page messages that more than one place composes or tests.
#pragma once

namespace ui::msg {

inline constexpr char kShowErrorAlert[] = "showErrorAlert";
inline constexpr char kShowProxyAlert[] = "showProxyAlert";
inline constexpr char kShowQuitConfirmation[] = "showQuitConfirmation";
inline constexpr char kUpdateOLUInstallWeightage[] = "updateOLUInstallWeightage";
inline constexpr char kUpdateInstallWeightage[] = "updateInstallWeightage";
inline constexpr char kUpdateOLUProgress[] = "updateOLUProgress";
inline constexpr char kUpdateVCRedistInitProgress[] = "updateVCRedistInitProgress";
inline constexpr char kUpdateProductProgress[] = "updateProductProgress";
inline constexpr char kUpdateAsyncProgress[] = "updateAsyncProgress";
inline constexpr char kUpdateOdsInitProgress[] = "updateOdsInitProgress";
inline constexpr char kUpdateProductExtractProgress[] = "updateProductExtractProgress";
inline constexpr char kUpdateProgress[] = "updateProgress";

// Translation key of the label of the continue buttons.
inline constexpr char kContinueLabelKey[] = "lui.common.continue";

}  // namespace ui::msg
