#include "platform/acme/idna.h"

#include <idn2.h>

#include <cctype>

#include "platform/base/format.h"

namespace brinmor::platform::acme {

Result<std::string> ToASCII(std::string_view name) {
  while (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return Errorf("idna: empty host name");
  std::string in(name);
  if (in.find('\0') != std::string::npos) return Errorf("idna: invalid host name %q", in);
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(in.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) {
    // Names that are ASCII already but break IDNA 2008's rules (underscores, wildcards) stay as
    // they are, in lower case.
    bool ascii = true;
    for (char c : in) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (!ascii) return Errorf("idna: %q has no ASCII form: %s", in, idn2_strerror(rc));
    for (char& c : in) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return in;
  }
  std::string ascii(out);
  idn2_free(out);
  for (char& c : ascii) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ascii;
}

}  // namespace brinmor::platform::acme
