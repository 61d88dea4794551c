// Names the feature-flag manager's files share: its log component, the client and flag names it
// looks for, and the document members it reads and writes.
#pragma once

namespace orvix::zyn::feature_names {

inline constexpr char kComponent[] = "ZynFeatureManager";
inline constexpr char kBaseClient[] = "ZynBaseFeatureClient";
inline constexpr char kVersionFlag[] = "FeatureFlagsVersion";
inline constexpr char kOnValue[] = "true";
inline constexpr char kTtlMember[] = "ttl";
inline constexpr char kCreationTimestampMember[] = "creationTimestamp";

}  // namespace orvix::zyn::feature_names
