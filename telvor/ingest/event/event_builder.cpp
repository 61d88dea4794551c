/*
 * Implements EventBuilder's out-of-line members, each writing through the shared string writer
 * bound to the caller's target text and returning the builder for chaining; `identity` writes the
 * nested "entity.keyrix" group and then repeats some of its account fields at the top level.
 */
#include "telvor/ingest/event/event_builder.h"

#include "telvor/ingest/event/keyrix_profile.h"

namespace telvor {

EventBuilder::EventBuilder(std::string& target) : writer_(json::makeStringWriter(target, 6, false)) {}

EventBuilder& EventBuilder::string(const std::string& key, const std::string& value) {
  // An empty value writes nothing, so a member whose source is missing stays absent rather than
  // appearing as "".
  if (!value.empty()) writer_->writeString(key, value);
  return *this;
}

EventBuilder& EventBuilder::boolean(const std::string& key, bool value) {
  writer_->writeBool(key, value);
  return *this;
}

EventBuilder& EventBuilder::identity(const service::keyrix::Profile& profile) {
  // Only the first service account is used; with none, every service member below is left out.
  const service::keyrix::ServiceAccount* account =
      profile.serviceAccounts.empty() ? nullptr : &profile.serviceAccounts.front();
  // Account type, user id and the two permissions are written even when empty.
  writer_->startObject("entity.keyrix");
  writer_->writeString("accounttype", profile.account_type);
  // Only the first preferred language is written, and "lang" is left out when the list is empty.
  if (!profile.preferred_languages.empty()) writer_->writeString("lang", profile.preferred_languages.front());
  if (account) {
    writer_->writeString("service_code", account->serviceCode);
    writer_->writeString("service_level", account->serviceLevel);
    writer_->writeString("service_status", account->serviceStatus);
  }
  writer_->writeString("mrkt_perm", profile.mrktPerm);
  writer_->writeString("mrkt_perm_email", profile.mrktPermEmail);
  writer_->endObject(true);
  writer_->writeString("event.user_guid", profile.userId);
  // These repeat the nested service fields as top-level "user.service_*" members, under the same
  // condition on the account.
  if (account) {
    writer_->writeString("user.service_code", account->serviceCode);
    writer_->writeString("user.service_level", account->serviceLevel);
    writer_->writeString("user.service_status", account->serviceStatus);
  }
  return *this;
}

}  // namespace telvor
