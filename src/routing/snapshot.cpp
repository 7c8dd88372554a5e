/*
 * Hands out a fixed prefix list as plain text; it opens with "#", so ParsePrefixList reads it line
 * by line.
 */
#include "routing/snapshot.h"

namespace tavrio::routing {

// The view points into static storage, so it stays valid for the whole run, and nothing is copied
// or parsed here.
std::string_view EmbeddedSnapshot() {
  static constexpr std::string_view kSnapshot =
      "# Coarse hand-picked slice of domestic (RU) IPv4 address space, used when no prefix source "
      "answers.\r\n"
      "# Syntax: one prefix per line in address/length notation (a.b.c.d/n).\r\n"
      "# Whole-line comments start with # or ;, blank lines are ignored.\r\n"
      "5.16.0.0/13\r\n"
      "31.172.0.0/14\r\n"
      "37.9.0.0/16\r\n"
      "37.140.0.0/16\r\n"
      "46.17.192.0/19\r\n"
      "46.240.0.0/13\r\n"
      "77.88.0.0/16\r\n"
      "78.24.192.0/19\r\n"
      "79.96.0.0/12\r\n"
      "81.19.0.0/17\r\n"
      "82.138.0.0/15\r\n"
      "83.148.0.0/15\r\n"
      "84.201.0.0/16\r\n"
      "87.250.128.0/17\r\n"
      "89.108.0.0/16\r\n"
      "90.144.0.0/13\r\n"
      "91.105.128.0/17\r\n"
      "92.242.0.0/17\r\n"
      "93.158.0.0/16\r\n"
      "94.100.128.0/18\r\n"
      "95.108.0.0/15\r\n"
      "95.163.0.0/17\r\n"
      "109.207.0.0/18\r\n"
      "128.140.160.0/20\r\n"
      "176.58.0.0/15\r\n"
      "178.154.0.0/16\r\n"
      "185.32.184.0/21\r\n"
      "185.71.72.0/21\r\n"
      "188.93.48.0/20\r\n"
      "195.208.0.0/15\r\n"
      "212.192.0.0/15\r\n"
      "213.180.192.0/18\r\n"
      "217.20.128.0/19\r\n"
      "217.69.128.0/20\r\n";
  return kSnapshot;
}

}  // namespace tavrio::routing
