// The messaging client's data that the page bridge reads.
// The real one lives above this library and is installed through CollaboratorFactories;
// the application core only owns it, so the interface holds no operation of its own yet.
#pragma once

class MessagingClientData {
 public:
  virtual ~MessagingClientData() = default;
};
