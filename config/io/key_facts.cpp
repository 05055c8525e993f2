#include "config/io/key_facts.h"

#include <cstring>

const std::vector<KeyFact> &keyFacts() {
  static const std::vector<KeyFact> facts = {
      {"winscribe_password", SecretForm::Whole},
      {"ffplay_base_url", SecretForm::UrlPassword},
  };
  return facts;
}

SecretForm secretForm(const char *key) {
  for (const KeyFact &f : keyFacts())
    if (std::strcmp(f.key, key) == 0)
      return f.secret;
  return SecretForm::None;
}
