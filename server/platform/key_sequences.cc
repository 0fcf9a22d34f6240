#include "server/platform/key_sequences.h"

#include <vector>

namespace vorn::server {

namespace {

// PC scan codes of a key alone and with Shift, Ctrl or Alt held.
struct KeyCodes {
  int plain, shift, ctrl, alt;
};

constexpr KeyCodes kFunctionKeys[12] = {
    {59, 84, 94, 104},   {60, 85, 95, 105},   {61, 86, 96, 106},   {62, 87, 97, 107},
    {63, 88, 98, 108},   {64, 89, 99, 109},   {65, 90, 100, 110},  {66, 91, 101, 111},
    {67, 92, 102, 112},  {68, 93, 103, 113},  {133, 135, 137, 139}, {134, 136, 138, 140},
};
constexpr KeyCodes kHome = {71, 71, 119, 151};
constexpr KeyCodes kUp = {72, 72, 141, 152};
constexpr KeyCodes kPageUp = {73, 73, 132, 153};
constexpr KeyCodes kLeft = {75, 75, 115, 155};
constexpr KeyCodes kRight = {77, 77, 116, 157};
constexpr KeyCodes kEnd = {79, 79, 117, 159};
constexpr KeyCodes kDown = {80, 80, 145, 160};
constexpr KeyCodes kPageDown = {81, 81, 118, 161};
constexpr KeyCodes kInsert = {82, 82, 146, 162};
constexpr KeyCodes kDelete = {83, 83, 147, 163};

// Keys named by a sequence's final letter: ESC [ A, ESC O P, ESC [ 1 ; 3 S.
const KeyCodes* key_by_letter(int letter) {
  switch (letter) {
    case 'A': return &kUp;
    case 'B': return &kDown;
    case 'C': return &kRight;
    case 'D': return &kLeft;
    case 'H': return &kHome;
    case 'F': return &kEnd;
    case 'P': return &kFunctionKeys[0];
    case 'Q': return &kFunctionKeys[1];
    case 'R': return &kFunctionKeys[2];
    case 'S': return &kFunctionKeys[3];
    default: return nullptr;
  }
}

// Keys named by number: ESC [ 1 5 ~ is F5.
const KeyCodes* key_by_number(int number) {
  switch (number) {
    case 1: case 7: return &kHome;
    case 2: return &kInsert;
    case 3: return &kDelete;
    case 4: case 8: return &kEnd;
    case 5: return &kPageUp;
    case 6: return &kPageDown;
    case 23: return &kFunctionKeys[10];
    case 24: return &kFunctionKeys[11];
    default: break;
  }
  if (number >= 11 && number <= 15) return &kFunctionKeys[number - 11];
  if (number >= 17 && number <= 21) return &kFunctionKeys[number - 17 + 5];
  return nullptr;
}

// xterm's modifier parameter is 1 + a bit set: 1 Shift, 2 Alt, 4 Ctrl. A PC
// key has one code for one modifier; Alt wins, then Ctrl.
int scan_code(const KeyCodes& key, int modifier_parameter) {
  int bits = modifier_parameter > 1 ? modifier_parameter - 1 : 0;
  if (bits & 2) return key.alt;
  if (bits & 4) return key.ctrl;
  if (bits & 1) return key.shift;
  return key.plain;
}

// "1;3" gives {1, 3}; an empty field gives 0. False for anything but digits
// and ';' (private markers and intermediates: no PC key has those).
bool parse_parameters(const std::string& body, std::vector<int>& parameters) {
  parameters.assign(1, 0);
  for (char c : body) {
    if (c == ';') {
      parameters.push_back(0);
    } else if (c >= '0' && c <= '9') {
      int& p = parameters.back();
      if (p < 10000) p = p * 10 + (c - '0');
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int scan_code_of_sequence(char introducer, const std::string& body, int final_byte) {
  std::vector<int> parameters;
  if (!parse_parameters(body, parameters)) return kNoScanCode;
  const KeyCodes* key = nullptr;
  int modifier = parameters.size() >= 2 ? parameters[1] : 1;
  if (final_byte == '~') {
    if (introducer == '[') key = key_by_number(parameters[0]);
  } else {
    // ESC O 3 S: some terminals put the modifier alone in this form.
    if (introducer == 'O' && parameters.size() == 1 && parameters[0] != 0) modifier = parameters[0];
    key = key_by_letter(final_byte);
  }
  return key != nullptr ? scan_code(*key, modifier) : kNoScanCode;
}

int linux_console_function_key(int letter) {
  if (letter >= 'A' && letter <= 'E') return kFunctionKeys[letter - 'A'].plain;
  return kNoScanCode;
}

}  // namespace vorn::server
