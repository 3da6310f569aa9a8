/*
 * Reads the CA file into memory and gives libcurl its bytes, or just its name when the file is
 * unreadable or over the limit.
 */
#include "platform/files.h"
#include "update/client/ca_file.h"
#include "util/path_text.h"

namespace tsy::update {

CURLcode use_ca_file(CURL* curl, const std::string& file) {
  // Far more than any bundle of CAs.
  constexpr std::size_t kLimit = 16 << 20;
  const auto bytes = platform::read_regular_file(path_from_text(file), kLimit);
  if (!bytes || bytes->size() > kLimit) return curl_easy_setopt(curl, CURLOPT_CAINFO, file.c_str());
  // bytes is gone before the transfer runs, so CURL_BLOB_COPY makes libcurl keep its own copy.
  curl_blob blob{const_cast<char*>(bytes->data()), bytes->size(), CURL_BLOB_COPY};
  return curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
}

}  // namespace tsy::update
