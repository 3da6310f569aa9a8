/*
 * Hands libcurl the file's name; libcurl copies the string and opens the file itself.
 */
#include "update/client/ca_file.h"

namespace tsy::update {

CURLcode use_ca_file(CURL* curl, const std::string& file) { return curl_easy_setopt(curl, CURLOPT_CAINFO, file.c_str()); }

}  // namespace tsy::update
