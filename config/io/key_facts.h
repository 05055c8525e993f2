#pragma once

// Facts about single keys that their type in the key table does not carry.
// One row per key that needs one; every other key has the defaults.

#include <vector>

enum class SecretForm {
  None,        // shown as it is
  Whole,       // the whole value is a secret
  UrlPassword, // a URL whose user part may hold "user:password@"
};

struct KeyFact {
  const char *key; // a key string of the key table
  SecretForm secret;
};

const std::vector<KeyFact> &keyFacts();
// SecretForm::None for keys without a row.
SecretForm secretForm(const char *key);
