// The parsed form of a tunnel configuration text.
//
// Plain records: copy freely. A Config is produced by FromWgQuick (parser.h)
// and consumed by the device configuration writer (uapi_writer.h) and the
// interface set-up.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "conf/endpoint.h"
#include "conf/ipcidr.h"
#include "conf/key.h"

namespace tavrio::conf {

struct Interface {
  Key PrivateKey;
  std::vector<IPCidr> Addresses;
  uint16_t ListenPort = 0;
  uint16_t MTU = 1420;
  std::vector<std::vector<uint8_t>> DNS;  // 4- or 16-byte addresses
  std::vector<std::string> DNSSearch;
  std::string PreUp;
  std::string PostUp;
  std::string PreDown;
  std::string PostDown;
  bool TableOff = false;

  uint16_t JunkPacketCount = 0;
  uint16_t JunkPacketMinSize = 0;
  uint16_t JunkPacketMaxSize = 0;
  uint16_t InitPacketJunkSize = 0;
  uint16_t ResponsePacketJunkSize = 0;
  uint16_t CookieReplyPacketJunkSize = 0;
  uint16_t TransportPacketJunkSize = 0;

  // Magic headers exactly as written: "N" or "N-M".
  std::string InitPacketMagicHeader;
  std::string ResponsePacketMagicHeader;
  std::string UnderloadPacketMagicHeader;
  std::string TransportPacketMagicHeader;

  std::map<std::string, std::string> IPackets;  // "i1".."i5" -> template
  std::map<std::string, std::string> JPackets;  // "j1".."j3" -> text
  uint32_t ITime = 0;

  Key ObfsPsk;
};

struct Peer {
  Key PublicKey;
  Key PresharedKey;
  std::vector<IPCidr> AllowedIPs;
  ::tavrio::conf::Endpoint Endpoint;
  uint16_t PersistentKeepalive = 0;  // seconds, 0 = off
};

struct Config {
  std::string Name;
  ::tavrio::conf::Interface Interface;
  std::vector<Peer> Peers;

  // Keeps only the first occurrence of each address text in Addresses, each
  // peer's AllowedIPs and DNS, preserving order. DNSSearch is unchanged.
  void DeduplicateNetworkEntries();
};

}  // namespace tavrio::conf
