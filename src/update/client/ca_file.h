// How the CA file that CURL_CA_BUNDLE or SSL_CERT_FILE names reaches libcurl. On Linux
// libcurl opens it by its name. On Windows libcurl would open the name through the ANSI code
// page, which cannot hold every UTF-8 name, so the file is read here and handed over whole.
#pragma once

#include <curl/curl.h>

#include <string>

namespace tsy::update {

// `file` is UTF-8. A file that cannot be read here is left to libcurl by its name, which
// then fails the transfer as it fails for any unusable CA file.
CURLcode use_ca_file(CURL* curl, const std::string& file);

}  // namespace tsy::update
