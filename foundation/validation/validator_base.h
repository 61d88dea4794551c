// Segment hash validation: a file is cut into segments of one size (the last may be shorter)
// and a validationInfo document lists every segment's hash as lower-case hexadecimal text.
// A validator holds such a document and checks single segments or a whole file against it,
// or writes the document for a file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

// The hash algorithms of a validationInfo document.
enum ValidatorAlgorithm : int32_t {
  kValidatorNone = 0,    // not set
  kValidatorMD5 = 1,     // "TYPE1"
  kValidatorSHA256 = 2,  // "TYPE2"
};

struct evp_md_st;

class ValidatorBase {
 public:
  virtual ~ValidatorBase();
  ValidatorBase(const ValidatorBase&) = delete;
  ValidatorBase& operator=(const ValidatorBase&) = delete;

  // Writes to outputPath the validationInfo document of the file at dataPath cut into
  // segments of segmentSize bytes; false when the file cannot be read or hashed.
  virtual bool createSignatureFile(const std::string& dataPath, const std::string& outputPath, uint32_t segmentSize);
  // initialize(xmlText).
  virtual bool initializeFromString(const std::string& xmlText);
  // initialize with the file's text; false when it cannot be read.
  virtual bool initializeFromFile(const std::string& path);
  // True when the buffer's hash equals, exactly, the stored hash of segment index (0-based).
  virtual bool isSegmentValid(const void* data, uint32_t length, int32_t index);
  // True when length is the size expected of segment index (the last one's for the last index).
  virtual bool isSegmentSizeValid(uint32_t length, int32_t index);
  // The buffer's digest as lower-case hexadecimal text; hash untouched on failure.
  virtual bool getHash(const void* data, uint32_t length, std::string& hash);
  // The size the document describes: segmentSize x (stored hashes - 1) + lastSegmentSize.
  virtual uint64_t getAssetSize();
  virtual uint32_t getSegmentSize();
  virtual uint32_t getSegmentCount();
  // True when the file at path has the described size and every segment its stored hash.
  virtual bool isAssetValid(const std::string& path);
  // Reads a validationInfo document into this validator; false (with the reason logged) when
  // it is malformed or inconsistent.
  virtual bool initialize(const std::string& xmlText);
  // The raw digest of the buffer into digest (room for 32 bytes); digestLength receives its size.
  virtual bool computeHash(const void* data, uint32_t length, unsigned char* digest, uint32_t& digestLength) = 0;
  // Writes 2 x count lower-case hex digits and a NUL; false when capacity is below 2 x count + 1.
  virtual bool getHashValueInHex(const unsigned char* bytes, uint32_t count, char* text, uint32_t capacity);
  // Saves the document of the current fields to outputPath (atomically, UTF-8).
  virtual bool writeValidationInfo(const std::string& outputPath);

  int32_t algorithmType() const { return algorithmType_; }
  const std::string& algorithmName() const { return algorithmName_; }

 protected:
  ValidatorBase(int32_t algorithmType, const char* algorithmName);
  // computeHash of the concrete validators: the buffer's digest with the given algorithm.
  static bool digestWith(const evp_md_st* algorithm, const void* data, uint32_t length, unsigned char* digest,
                         uint32_t& digestLength);

 private:
  struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
  };

  uint32_t segmentSize_ = 0;
  uint32_t lastSegmentSize_ = 0;
  uint32_t segmentCount_ = 0;
  int32_t algorithmType_ = kValidatorNone;
  std::map<int32_t, std::string> segmentHashes_;
  std::string algorithmName_;
  std::unique_ptr<FILE, FileCloser> dataFile_;
};
