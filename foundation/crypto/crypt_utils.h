// Code-signature checks: whether an item on disk carries a valid signature that chains to a
// trusted anchor, and whether its signer names the maker's company. Both read the text of
// the code-signing tool.
#pragma once

#include <string>
#include <vector>

class CryptUtils {
 public:
  CryptUtils() = delete;

  // Runs the code-signing tool with arguments (output and errors on one pipe) and appends
  // the rest of every line that begins with linePrefix to output, "{|}" between entries.
  // Does nothing when the tool is missing or a folder.
  static void runCodesign(const std::vector<std::string>& arguments, const std::string& linePrefix,
                          std::string& output);

  // Appends the signer chain of the item at path ("Authority=" values, signer first, "{|}"
  // between) when its signature verifies against a trusted anchor; else leaves chain as it was.
  static void verifyCodeSignature(const std::string& path, std::string& chain);

  // Empties chain and fills it as verifyCodeSignature does. Returns true when NO chain was
  // obtained (the check failed), false when chain holds the signer chain.
  static bool getCANameChain(const std::string& path, std::string& chain);

  // True when the chain, compared case-blind and without commas and full stops, names the
  // maker's company as a whole word sequence.
  static bool isOrvixCertificateChain(const std::string& chain);

  // Replaces every occurrence of search, left to right.
  static void replaceAll(std::string& text, const std::string& search, const std::string& replacement);
};
