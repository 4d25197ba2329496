// Typed values in profile files. Every reader formats its default with the writer's form, asks
// for the key with that text as default, and parses whatever text comes back: a missing key
// and a key holding the default's text read the same; a malformed value is parsed as found.
#pragma once

#include "config/DateTimeText.h"

#include <cstdint>
#include <string>
#include <string_view>

// Levels are signed 8-bit decibels, -127 (silence) ... 127.

// Level text: each '-' sets negative (a second one makes the value 127, so "--dB" is -127),
// digits accumulate, anything else is ignored; clamped to -127 ... 127.
int8_t LDBFromText(std::string_view text);
std::string LDBToText(int level); // "%ddB", or "--dB" for -127 and below

int32_t ReadProfileInt(const std::string& path, std::string_view section, std::string_view key,
                       int32_t defaultValue);
bool WriteProfileInt(const std::string& path, std::string_view section, std::string_view key,
                     int32_t value);
bool ReadProfileBool(const std::string& path, std::string_view section, std::string_view key,
                     bool defaultValue);
int8_t ReadProfileDB(const std::string& path, std::string_view section, std::string_view key,
                     int8_t defaultValue);
bool WriteProfileDB(const std::string& path, std::string_view section, std::string_view key,
                    int level);
LDuration ReadProfileDuration(const std::string& path, std::string_view section,
                              std::string_view key, LDuration defaultValue);
bool WriteProfileDuration(const std::string& path, std::string_view section, std::string_view key,
                          LDuration value);
LTimeOfDay ReadProfileTime(const std::string& path, std::string_view section, std::string_view key,
                           LTimeOfDay defaultValue);
bool WriteProfileTime(const std::string& path, std::string_view section, std::string_view key,
                      LTimeOfDay value);
LDateTime ReadProfileDate(const std::string& path, std::string_view section, std::string_view key,
                          LDateTime defaultValue);
bool WriteProfileDate(const std::string& path, std::string_view section, std::string_view key,
                      LDateTime value);
// What the readers above make of a key's text, for a caller that holds the text already
// (platform::VisitProfileSection); a null text is a missing key and reads as the default does.
int32_t ProfileIntOf(const std::string_view* text, int32_t defaultValue);
LDuration ProfileDurationOf(const std::string_view* text, LDuration defaultValue);
LTimeOfDay ProfileTimeOf(const std::string_view* text, LTimeOfDay defaultValue);
LDateTime ProfileDateOf(const std::string_view* text, LDateTime defaultValue);
// Plain text, as stored (trimmed, unquoted, at most 258 characters).
std::string ReadProfileText(const std::string& path, std::string_view section, std::string_view key,
                            std::string_view defaultText);
bool WriteProfileText(const std::string& path, std::string_view section, std::string_view key,
                      std::string_view value);
