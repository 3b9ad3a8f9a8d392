/*
 * Opens a port on the local router for a client's UDP and TCP traffic. TryCreateAsync drives the
 * work: DiscoverAsync gathers description URLs by SSDP, LoadGatewayAsync turns one into a control
 * point plus external address, and AddAvailableMappingAsync tries external ports on it, once for
 * UDP and once for TCP. The gateway actions go through SoapAsync, which turns a device's fault
 * into an UpnpError whose code decides between retrying, ignoring and giving up. The log sink with
 * its lock and the HTTP client are the shared state; the rest lives in parameters and coroutine
 * frames.
 */
#include "client/service/client_upnp_mapper.h"

#include <curl/curl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>
#include <sstream>

#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>

#include "client/config/client_log.h"
#include "client/service/client_upnp_lease.h"
#include "common/text.h"
#include "platform/machine_info.h"

namespace morvane::client {

namespace {

using runtime::CancellationSource;
using runtime::CancellationToken;
using runtime::WithCancellation;

constexpr char kEnvelopeNamespace[] = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr char kEncodingNamespace[] = "http://schemas.xmlsoap.org/soap/encoding/";
// The version number is left off, so WANIPConnection:1 and WANIPConnection:2 both match this
// prefix, while the PPP type below is compared whole.
constexpr char kWanIpPrefix[] = "urn:schemas-upnp-org:service:WANIPConnection:";
constexpr char kWanPpp1[] = "urn:schemas-upnp-org:service:WANPPPConnection:1";
// A longer datagram is cut to this size when received, so a LOCATION line beyond it would be lost.
constexpr std::size_t kMaxSsdpDatagram = 8192;

// Guards LogSinkSlot. As a function-local static it is built on first use, with no dependence on
// the initialization order of other globals.
std::mutex& LogSinkLock() {
  static std::mutex lock;
  return lock;
}

// Hold LogSinkLock while touching the returned reference. An empty function means that no sink is
// set.
ClientUpnpMapper::LogSink& LogSinkSlot() {
  static ClientUpnpMapper::LogSink sink;
  return sink;
}

// A URL as libcurl's parser reads it; the one parser serves the checks and
// the request, so what is checked is what is fetched.
class Url {
 public:
  Url() : handle_(curl_url()) {}
  Url(const Url& other) : handle_(curl_url_dup(other.handle_)) {}
  Url& operator=(const Url&) = delete;
  ~Url() { curl_url_cleanup(handle_); }

  // An absolute URL; false when it does not parse.
  bool Set(const std::string& text) {
    // The flag lets the parser accept schemes libcurl cannot fetch, so a successful parse says
    // nothing about the scheme and LoadGatewayAsync checks it afterwards.
    return handle_ != nullptr && !HasControlCharacters(text) &&
           curl_url_set(handle_, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  }
  // `text` taken relative to the URL already held.
  bool Resolve(const std::string& text) {
    // The call is the same as in Set: libcurl resolves a relative text against the URL the handle
    // already holds. An absolute text replaces that URL, which is why ChooseService compares hosts
    // afterwards.
    return handle_ != nullptr && !HasControlCharacters(text) &&
           curl_url_set(handle_, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  }

  // An absent part and a failed lookup both give an empty string, so callers test for empty
  // instead of handling an error.
  std::string Part(CURLUPart part) const {
    char* value = nullptr;
    if (handle_ == nullptr || curl_url_get(handle_, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
    std::string result(value);
    // libcurl allocated the string, so it must be released with curl_free once it has been copied.
    curl_free(value);
    return result;
  }
  std::string Text() const { return Part(CURLUPART_URL); }
  std::string Scheme() const { return ToLowerAscii(Part(CURLUPART_SCHEME)); }
  // The host as written in the URL, IPv6 literals without their brackets.
  std::string Host() const {
    std::string host = Part(CURLUPART_HOST);
    // make_address does not accept the brackets a URL puts around an IPv6 literal.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
  }

 private:
  static bool HasControlCharacters(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  }
  CURLU* handle_;
};

// Drops the namespace prefix, so "s:Body" and "Body" both give "Body". Devices choose their own
// prefixes, and lookups must not depend on them. The result points into `name`.
std::string_view LocalName(const char* name) {
  std::string_view text(name);
  const std::size_t colon = text.find(':');
  return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

std::optional<int> ParseCode(std::string_view text) {
  // Nine digits at most keep the sum below within an int: 999999999 fits, while ten digits might
  // not. A sign, a space or an empty text gives nullopt as well.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// False for an empty text too, as pugixml requires a document element. SoapAsync therefore reports
// a reply without a body as invalid, whatever its HTTP status.
bool ParseDocument(const std::string& text, pugi::xml_document& document) {
  return static_cast<bool>(document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8));
}

// Uniform in [kRandomPortFirst, kRandomPortEnd) from the CSPRNG.
int DrawRandomPort() {
  constexpr std::uint32_t kRange = ClientUpnpMapper::kRandomPortEnd - ClientUpnpMapper::kRandomPortFirst;
  // The largest multiple of kRange that fits. With a range of 45000 it is 4294935000, and values
  // from there up are drawn again; without that, the remainders 0 to 32295 would come up slightly
  // more often than the others.
  constexpr std::uint32_t kLimit = UINT32_MAX - (UINT32_MAX % kRange);
  for (;;) {
    std::uint32_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
      throw CryptographicError("The random number generator failed.");
    }
    if (value < kLimit) return ClientUpnpMapper::kRandomPortFirst + static_cast<int>(value % kRange);
  }
}

// Calls fn for each element below `node` in document order until fn
// returns false.
template <typename F>
void ForEachDescendant(const pugi::xml_node& node, F&& fn) {
  // Walks without recursion, so a deeply nested document from a device cannot exhaust the stack.
  // After a node without children it climbs until an ancestor has a next sibling, and it stops on
  // getting back to `node`, so siblings of `node` are not visited.
  pugi::xml_node current = node.first_child();
  while (current) {
    if (current.type() == pugi::node_element && !fn(current)) return;
    if (current.first_child()) {
      current = current.first_child();
      continue;
    }
    while (current && current != node && !current.next_sibling()) current = current.parent();
    if (!current || current == node) return;
    current = current.next_sibling();
  }
}

// The text of an element: its character data, CDATA included, in order.
std::string ElementText(const pugi::xml_node& element) {
  // Text inside nested elements is left out: "a", then a child element holding "b", then "c" gives
  // "ac".
  std::string text;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return text;
}

}  // namespace

std::string ClientUpnpMapper::SearchRequest(std::string_view search_target) {
  // MX lets a device delay its answer by up to 2 seconds, so kListenMilliseconds has to stay above
  // that to catch late ones. The empty line at the end closes the header block.
  std::string request = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: ";
  request += search_target;
  request += "\r\n\r\n";
  return request;
}

asio::awaitable<std::vector<std::string>> ClientUpnpMapper::DiscoverAsync(asio::ip::address local_address,
                                                                          CancellationToken token) {
  token.ThrowIfCancellationRequested();
  // The SSDP group and the searches are IPv4, so this fails early with a clear error rather than
  // at bind.
  if (!local_address.is_v4()) {
    throw SocketError(SocketError::kAddressFamilyNotSupported,
                      "An address incompatible with the requested protocol was used.");
  }
  const asio::ip::address_v4 local = local_address.to_v4();
  asio::ip::udp::socket socket(co_await asio::this_coro::executor);
  socket.open(asio::ip::udp::v4());
  // Port 0 lets the system pick a free port. Devices answer to the port a search came from, so
  // this same socket both sends and listens.
  socket.bind(asio::ip::udp::endpoint(local, 0));
  socket.set_option(asio::ip::multicast::hops(kMulticastTtl));
  // The searches leave on the interface that holds the local address.
  socket.set_option(asio::ip::multicast::outbound_interface(local));

  std::vector<asio::ip::udp::endpoint> targets{
      asio::ip::udp::endpoint(asio::ip::make_address_v4(kMulticastAddress), kSsdpPort)};
  // A unicast search too, for gateways that do not answer multicast.
  if (std::optional<asio::ip::address_v4> gateway = FindGateway(local_address)) {
    targets.emplace_back(*gateway, kSsdpPort);
  }
  // Each of the three targets goes to each destination: three datagrams without a known gateway,
  // six with one. The request has to outlive the await, because asio::buffer only refers to it.
  for (const char* target : kSearchTargets) {
    const std::string request = SearchRequest(target);
    for (const auto& destination : targets) {
      co_await socket.async_send_to(asio::buffer(request), destination, WithCancellation(token));
    }
  }

  std::vector<std::string> locations;
  // Linked to the caller's token, so listening ends when the time is up or when the caller
  // cancels, whichever comes first.
  CancellationSource window = CancellationSource::CreateLinked(token);
  window.CancelAfter(std::chrono::milliseconds(kListenMilliseconds));
  std::vector<char> buffer(kMaxSsdpDatagram);
  for (;;) {
    asio::ip::udp::endpoint sender;
    std::size_t received = 0;
    try {
      received = co_await socket.async_receive_from(asio::buffer(buffer), sender, WithCancellation(window.Token()));
    } catch (const OperationCanceledError&) {
      // The normal way out: the window has closed, and whatever was gathered is the result,
      // possibly nothing.
      break;
    } catch (const asio::system_error&) {
      // A receive error ends the listening but keeps the addresses found so far.
      break;
    }
    std::string_view answer(buffer.data(), received);
    while (!answer.empty()) {
      const std::size_t end = answer.find("\r\n");
      std::string_view line = answer.substr(0, end);
      // A last line without CRLF is still examined; `answer` then becomes empty and the loop ends.
      answer = end == std::string_view::npos ? std::string_view() : answer.substr(end + 2);
      // "LOCATION:" is 9 characters long. Header names are compared without regard to case, as
      // devices write them differently.
      if (line.size() < 9 || !StartsWithIgnoreCase(line, "LOCATION:")) continue;
      const std::string_view value = Trim(line.substr(line.find(':') + 1));
      // A device may answer several of the searches with the same URL, and a duplicate would have
      // TryCreateAsync load the same device twice.
      if (!value.empty() && std::none_of(locations.begin(), locations.end(),
                                         [&](const std::string& known) { return EqualsIgnoreCase(known, value); })) {
        locations.emplace_back(value);
      }
      // One location per datagram: the first LOCATION line settles it, even when its value is
      // empty.
      break;
    }
  }
  co_return locations;
}

// The result only adds a unicast search, so a failure to list the interfaces gives nullopt and
// DiscoverAsync goes on with multicast alone. An interface that holds the address but has no IPv4
// gateway does not end the search; the next one is looked at.
std::optional<asio::ip::address_v4> ClientUpnpMapper::FindGateway(const asio::ip::address& local_address) {
  std::vector<platform::NetworkInterface> interfaces;
  try {
    interfaces = platform::MachineInfo::System().GetNetworkInterfaces();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  for (const auto& item : interfaces) {
    if (item.status != platform::OperationalStatus::kUp) continue;
    const bool holds = std::any_of(item.unicast_addresses.begin(), item.unicast_addresses.end(),
                                   [&](const platform::UnicastAddress& a) { return a.address == local_address; });
    if (!holds) continue;
    for (const auto& gateway : item.gateway_addresses) {
      if (gateway.is_v4()) return gateway.to_v4();
    }
  }
  return std::nullopt;
}

// Returns nullopt when the location is not acceptable or the device offers nothing usable, and
// throws when a request fails or an answer cannot be read. TryCreateAsync moves on to the next
// device in both cases.
asio::awaitable<std::optional<ClientUpnpMapper::Gateway>> ClientUpnpMapper::LoadGatewayAsync(std::string location,
                                                                                             CancellationToken token) {
  Url url;
  if (!url.Set(location)) co_return std::nullopt;
  const std::string scheme = url.Scheme();
  if (scheme != "http" && scheme != "https") co_return std::nullopt;
  // Only an IP literal on the LAN: a host name is never resolved.
  const std::string host = url.Host();
  asio::error_code ec;
  const asio::ip::address host_address = asio::ip::make_address(host, ec);
  // This check must stay ahead of SendAsync: the location comes from a datagram that any host on
  // the network can send, and it decides where the request goes.
  if (ec || !IsPrivateOrLinkLocal(host_address)) co_return std::nullopt;

  // A named request: g++ 12 mishandles a braced temporary handed to a
  // coroutine inside co_await.
  HttpRequest request;
  request.url = url.Text();
  const HttpResponse response = co_await Http().SendAsync(std::move(request), token);
  if (!IsSuccess(response.status)) throw HttpError::ForStatus(response);
  pugi::xml_document description;
  if (pugi::xml_parse_result parsed =
          description.load_buffer(response.body.data(), response.body.size(), pugi::parse_default, pugi::encoding_utf8);
      !parsed) {
    throw InvalidDataError(std::string("The device description is not valid XML: ") + parsed.description() + ".");
  }
  std::optional<ServiceControl> control = ChooseService(description, url.Text());
  if (!control) co_return std::nullopt;

  // Also a trial of the control point: a service that cannot name its external address is dropped
  // before any mapping is asked for. `control` is copied here because the Gateway below still
  // needs it.
  const pugi::xml_document reply = co_await SoapAsync(*control, "GetExternalIPAddress", {}, token);
  const asio::ip::address external = asio::ip::make_address(Value(reply, "NewExternalIPAddress"), ec);
  // A reply without the element gives an empty text, which fails to parse and ends here too.
  if (ec || !external.is_v4()) co_return std::nullopt;

  // The first friendlyName in document order counts, at whatever depth it stands.
  std::string name = Value(description, "friendlyName");
  if (IsNullOrWhiteSpace(name)) name = host;
  co_return Gateway{std::move(*control), external.to_v4(), std::move(name)};
}

std::optional<ClientUpnpMapper::ServiceControl> ClientUpnpMapper::ChooseService(const pugi::xml_node& description,
                                                                                const std::string& location) {
  struct Candidate {
    std::string type;
    pugi::xml_node node;
  };
  std::vector<Candidate> candidates;
  // WAN services sit in devices nested inside the root device, so the whole tree is searched. The
  // stored nodes are handles into `description` and hold no copy of it.
  ForEachDescendant(description, [&](const pugi::xml_node& node) {
    if (LocalName(node.name()) != "service") return true;
    std::string type = ChildValue(node, "serviceType");
    // The type goes into a request header: one with control characters is
    // not a type we speak to.
    const bool accepted = (type.starts_with(kWanIpPrefix) || type == kWanPpp1) && !ContainsControlCharacter(type);
    if (accepted) candidates.push_back(Candidate{std::move(type), node});
    return true;
  });
  // Moves version 2 of the IP service to the front and otherwise keeps document order. For
  // example, PPP:1, IP:1, IP:2 becomes IP:2, PPP:1, IP:1. A plain sort would not promise the order
  // of the rest.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.type.find("WANIPConnection:2") != std::string::npos &&
           b.type.find("WANIPConnection:2") == std::string::npos;
  });
  if (candidates.empty()) return std::nullopt;
  const Candidate& chosen = candidates.front();

  Url base;
  if (!base.Set(location)) return std::nullopt;
  // A copy, because Resolve overwrites the URL it works on and `base` is needed for the host
  // comparison below.
  Url control = base;
  const std::string relative = ChildValue(chosen.node, "controlURL");
  // Without a controlURL the address of the description itself serves as the control point.
  if (!relative.empty() && !control.Resolve(relative)) return std::nullopt;
  // The control point must be on the device that gave the description.
  const std::string control_host = control.Host();
  if (control_host.empty() || !EqualsIgnoreCase(control_host, base.Host())) return std::nullopt;
  return ServiceControl{control.Text(), chosen.type};
}

std::string ClientUpnpMapper::SoapEnvelope(const ServiceControl& control, std::string_view action,
                                           const Arguments& arguments) {
  pugi::xml_document document;
  pugi::xml_node envelope = document.append_child("s:Envelope");
  envelope.append_attribute("xmlns:s") = kEnvelopeNamespace;
  envelope.append_attribute("s:encodingStyle") = kEncodingNamespace;
  pugi::xml_node body = envelope.append_child("s:Body");
  pugi::xml_node call = body.append_child(std::string(action).c_str());
  // The type chosen from the description becomes the default namespace of the action element, so
  // it must be the very type the control point belongs to.
  call.append_attribute("xmlns") = control.ServiceType.c_str();
  for (const auto& [name, value] : arguments) {
    pugi::xml_node argument = call.append_child(name.c_str());
    // Takes the argument out of the service namespace, which it would otherwise inherit from the
    // action element.
    argument.append_attribute("xmlns") = "";
    if (!value.empty()) argument.text().set(value.c_str());
  }
  std::ostringstream out;
  // Raw output adds no line breaks or indentation. An argument without a value, such as
  // NewRemoteHost, is written as a start and an end tag instead of the short form.
  document.save(out, "", pugi::format_raw | pugi::format_no_declaration | pugi::format_no_empty_element_tags,
                pugi::encoding_utf8);
  return out.str();
}

asio::awaitable<pugi::xml_document> ClientUpnpMapper::SoapAsync(ServiceControl control, std::string action,
                                                                Arguments arguments, CancellationToken token) {
  HttpRequest request;
  request.method = "POST";
  request.url = control.ControlUri;
  request.headers = {{"Content-Type", "text/xml; charset=utf-8"},
                     {"SOAPAction", "\"" + control.ServiceType + "#" + action + "\""}};
  request.body = SoapEnvelope(control, action, arguments);
  const HttpResponse response = co_await Http().SendAsync(std::move(request), token);
  pugi::xml_document document;
  // Parsed before the status is looked at, because a device sends its fault as XML with an error
  // status. An unreadable body is not an UpnpError, so callers do not act on it as a device code.
  if (!ParseDocument(response.body, document)) {
    throw InvalidOperationError("UPnP 返回了无效响应（HTTP " + std::to_string(response.status) + "）。");
  }
  if (IsSuccess(response.status)) co_return document;
  const std::string code = Value(document, "errorCode");
  const std::string description = Value(document, "errorDescription");
  std::string message = "UPnP 操作失败";
  if (!code.empty()) message += "（" + code + "）";
  message += "：";
  message += description.empty() ? response.reason : description;
  // The code travels apart from the text: "718" becomes 718, which IsConflict recognises, while a
  // missing or non-numeric code becomes nullopt and matches no code.
  throw UpnpError(message, ParseCode(code));
}

asio::awaitable<void> ClientUpnpMapper::AddMappingAsync(ServiceControl control, asio::ip::address internal_client,
                                                        int internal_port, int external_port, std::string protocol,
                                                        std::int32_t lease_seconds, CancellationToken token) {
  // NewLeaseDuration must stay last, as the retry below changes it through arguments.back().
  Arguments arguments{
      {"NewRemoteHost", ""},
      {"NewExternalPort", std::to_string(external_port)},
      {"NewProtocol", protocol},
      {"NewInternalPort", std::to_string(internal_port)},
      {"NewInternalClient", internal_client.to_string()},
      {"NewEnabled", "1"},
      {"NewPortMappingDescription", kDescription},
      {"NewLeaseDuration", std::to_string(lease_seconds)},
  };
  // C++ does not allow co_await inside a catch handler, so the handler only sets this flag and the
  // second request is sent after it.
  bool permanent_only = false;
  try {
    co_await SoapAsync(control, "AddPortMapping", arguments, token);
  } catch (const UpnpError& error) {
    // A retry helps only if a limited lease was asked for. With 3600 seconds and error 725 the
    // request is repeated with "0", which means permanent; with 0 already sent, the error goes to
    // the caller.
    if (!IsError(error, kOnlyPermanentLeases) || lease_seconds < 1) throw;
    permanent_only = true;
  }
  if (permanent_only) {
    arguments.back().second = "0";
    co_await SoapAsync(control, "AddPortMapping", std::move(arguments), token);
  }
}

asio::awaitable<void> ClientUpnpMapper::DeleteMappingAsync(ServiceControl control, int external_port,
                                                           std::string protocol, CancellationToken token) {
  Arguments arguments{
      {"NewRemoteHost", ""},
      {"NewExternalPort", std::to_string(external_port)},
      {"NewProtocol", protocol},
  };
  try {
    co_await SoapAsync(std::move(control), "DeletePortMapping", std::move(arguments), token);
  } catch (const UpnpError& error) {
    // The mapping is gone already.
    if (!IsError(error, kNoSuchEntry)) throw;
  }
}

ClientUpnpMapper::PortSequence ClientUpnpMapper::CandidatePorts(int internal_port) {
  return PortSequence(internal_port, &DrawRandomPort);
}

ClientUpnpMapper::PortSequence ClientUpnpMapper::CandidatePorts(int internal_port, std::function<int()> draw) {
  return PortSequence(internal_port, std::move(draw));
}

// Keeps a pointer to the sequence, so the sequence must outlive its iterators. The range-for in
// AddAvailableMappingAsync sees to that by holding the temporary until the loop ends.
ClientUpnpMapper::PortSequence::Iterator::Iterator(PortSequence* sequence) : sequence_(sequence) {
  current_ = sequence->internal_port_;
}

ClientUpnpMapper::PortSequence::Iterator& ClientUpnpMapper::PortSequence::Iterator::operator++() {
  while (sequence_ != nullptr) {
    // draws_ starts at -1, so the first step makes it 0 and draws. Steps 0 to 11 make the 12
    // draws, and reaching 12 ends the sequence by clearing sequence_, which is what the comparison
    // with the end sentinel tests.
    ++draws_;
    if (draws_ >= kRandomPortDraws) {
      sequence_ = nullptr;
      break;
    }
    const int port = sequence_->draw_();
    // A draw equal to the internal port would repeat the first candidate, so the loop draws again,
    // at the cost of one of the 12.
    if (port != sequence_->internal_port_) {
      current_ = port;
      break;
    }
  }
  return *this;
}

// Tries at most 13 ports, and only a conflict leads to the next one. Another error would most
// likely recur on a different port, so it is logged and ends the attempt with nullopt.
asio::awaitable<std::optional<int>> ClientUpnpMapper::AddAvailableMappingAsync(ServiceControl control,
                                                                               asio::ip::address internal_client,
                                                                               int internal_port, std::string protocol,
                                                                               std::int32_t lease_seconds,
                                                                               CancellationToken token) {
  for (int port : CandidatePorts(internal_port)) {
    std::exception_ptr failure;
    try {
      co_await AddMappingAsync(control, internal_client, internal_port, port, protocol, lease_seconds, token);
      co_return port;
    } catch (const UpnpError& error) {
      // The port is taken by another mapping. `failure` is still null here, and nothing is logged.
      if (IsConflict(error)) continue;
      failure = std::current_exception();
    } catch (const OperationCanceledError&) {
      // The caller's own cancellation is no failure of the gateway.
      if (token.IsCancellationRequested()) throw;
      failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();
    }
    Log("UPnP " + protocol + " " + std::to_string(port) + " 映射失败：" + MessageOf(failure));
    co_return std::nullopt;
  }
  co_return std::nullopt;
}

std::string ClientUpnpMapper::FormatEndPoint(const std::optional<asio::ip::address_v4>& address,
                                             std::optional<int> port) {
  if (!address || !port) return "不可用";
  return address->to_string() + ":" + std::to_string(*port);
}

asio::awaitable<std::shared_ptr<ClientUpnpMapper::ClientUpnpLease>> ClientUpnpMapper::TryCreateAsync(
    asio::ip::address local_address, int local_port, std::int32_t lease_seconds, CancellationToken token) {
  std::vector<std::string> locations;
  std::exception_ptr discovery_error;
  try {
    locations = co_await DiscoverAsync(local_address, token);
  } catch (const OperationCanceledError&) {
    throw;
  } catch (...) {
    discovery_error = std::current_exception();
  }
  // Discovery failing is no error for the caller, who gets nullptr just as when no router is
  // found. A cancellation is passed on instead.
  if (discovery_error) {
    Log("UPnP 探测失败：" + MessageOf(discovery_error) + "；继续使用普通打洞。");
    co_return nullptr;
  }
  Log("UPnP SSDP 在网卡 " + local_address.to_string() + " 收到 " + std::to_string(locations.size()) +
      " 个设备描述地址。");
  for (const std::string& location : locations) {
    std::exception_ptr failure;
    try {
      Log("检查 UPnP 设备：" + location);
      std::optional<Gateway> gateway = co_await LoadGatewayAsync(location, token);
      if (!gateway) {
        Log("该设备没有可用的 WANIPConnection/WANPPPConnection 控制地址。");
        continue;
      }
      const std::optional<int> udp =
          co_await AddAvailableMappingAsync(gateway->Control, local_address, local_port, "UDP", lease_seconds, token);
      const std::optional<int> tcp =
          co_await AddAvailableMappingAsync(gateway->Control, local_address, local_port, "TCP", lease_seconds, token);
      // One protocol is enough for a lease. UDP and TCP are mapped separately, so their external
      // ports may differ and either may be missing.
      if (!udp && !tcp) continue;
      auto lease = std::make_shared<ClientUpnpLease>(gateway->Control, gateway->ExternalAddress, local_address,
                                                     local_port, udp, tcp, lease_seconds);
      Log("UPnP 映射成功：路由器=" + gateway->Name + "，UDP=" + FormatEndPoint(gateway->ExternalAddress, udp) +
          "，TCP=" + FormatEndPoint(gateway->ExternalAddress, tcp) + "，内网=" + local_address.to_string() + ":" +
          std::to_string(local_port) + "。");
      co_return lease;
    } catch (...) {
      // A device that fails is logged below and does not keep the remaining locations from being
      // tried.
      failure = std::current_exception();
    }
    Log("读取 UPnP 设备 " + location + " 失败：" + MessageOf(failure));
  }
  Log("UPnP 未发现可用 IGD 路由器或路由器拒绝创建映射，继续使用 STUN/服务器观察端点打洞。");
  co_return nullptr;
}

bool ClientUpnpMapper::IsError(const std::exception& error, int code) noexcept {
  const auto* fault = dynamic_cast<const UpnpError*>(&error);
  // Code() is an optional, and an empty one compares unequal to every int, so a fault without a
  // numeric code matches none.
  return fault != nullptr && fault->Code() == code;
}

// `error` must hold an exception, since rethrowing a null pointer is undefined. Rethrowing is the
// way to get at what an exception_ptr refers to.
std::string ClientUpnpMapper::MessageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool ClientUpnpMapper::IsError(const std::exception_ptr& error, int code) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return IsError(e, code);
  } catch (...) {
    return false;
  }
}

// Looks at direct children only, so the fields of one service are not mixed with those of another.
// A missing element and an empty one both give an empty string.
std::string ClientUpnpMapper::ChildValue(const pugi::xml_node& element, std::string_view local_name) {
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && LocalName(child.name()) == local_name) {
      return std::string(Trim(ElementText(child)));
    }
  }
  return {};
}

// Unlike ChildValue this searches at any depth, which suits SOAP replies, where the wanted element
// lies inside the envelope, body and response. The first match wins, even when it is empty.
std::string ClientUpnpMapper::Value(const pugi::xml_node& node, std::string_view local_name) {
  std::string result;
  ForEachDescendant(node, [&](const pugi::xml_node& element) {
    if (LocalName(element.name()) != local_name) return true;
    result = std::string(Trim(ElementText(element)));
    return false;
  });
  return result;
}

// The one kind of IPv6 address that passes is loopback. In the 172 block the second byte must be
// 16 to 31, so 172.16 and 172.31 pass and 172.32 does not.
bool ClientUpnpMapper::IsPrivateOrLinkLocal(const asio::ip::address& address) noexcept {
  if (address.is_loopback()) return true;
  if (!address.is_v4()) return false;
  const auto bytes = address.to_v4().to_bytes();
  return bytes[0] == 10 || bytes[0] == 127 || (bytes[0] == 192 && bytes[1] == 168) ||
         (bytes[0] == 172 && bytes[1] >= 16 && bytes[1] <= 31) || (bytes[0] == 169 && bytes[1] == 254);
}

void ClientUpnpMapper::Log(std::string_view message) {
  const std::string line = EscapeControlCharacters(message);
  {
    // The lock is held while the sink runs, so a sink must not call Log or SetLogSink: the mutex
    // is not recursive. It is released before the log and console are written.
    std::lock_guard lock(LogSinkLock());
    if (LogSinkSlot()) {
      LogSinkSlot()(line);
      return;
    }
  }
  ClientLog::Write(line);
  // Determined once, on the first line that gets here, and kept for the life of the process.
  static const bool interactive = ::isatty(STDOUT_FILENO) == 1;
  if (interactive) std::cout << line << std::endl;
}

void ClientUpnpMapper::SetLogSink(LogSink sink) {
  // Waits for a sink call in progress, so once this returns the previous sink is no longer called.
  std::lock_guard lock(LogSinkLock());
  LogSinkSlot() = std::move(sink);
}

const HttpClient& ClientUpnpMapper::Http() {
  // Created on first use and never released.
  static const HttpClient* client = new HttpClient(HttpClientOptions{});
  return *client;
}

}  // namespace morvane::client
