// Goodput of the transport on loopback, beside iperf3 measured in the same
// run: our datagram and stream goodput over one connection (morvane-quic-bench
// server and client processes), iperf3 UDP with 1400-byte datagrams at an
// unlimited rate and iperf3 TCP, then our stream goodput through the lossy
// relay without loss and at 1 % loss. Each figure is measured --runs times
// and printed as min / median / max; ratios compare medians. For our own
// figures it also prints the client's UDP system calls per datagram (counted
// by its endpoint) and the context switches per datagram of the client and
// of the server process (getrusage, and the sum over the server's threads in
// /proc). Missing a goal is reported, not an error.
//
//   morvane_bench_transport [--seconds N] [--runs N] [--tool PATH] [--iperf3 PATH]
//
// Exits non-zero only when a measurement could not be made at all.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/secret_bytes.h"
#include "platform/platform_paths.h"
#include "platform/process_runner.h"
#include "testing/child_process.h"
#include "testing/lossy_udp_relay.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::LossyUdpRelay;

// Filled once by Parse and then passed by const reference to each measurement. An empty iperf3
// path means none was found, which Iperf3 turns into a note rather than a failure.
struct Settings {
  double seconds = 5;
  int runs = 3;
  fs::path tool;
  fs::path iperf3;
};

// One measurement. The per-datagram figures are negative when not measured.
struct Sample {
  // Empty when the measurement failed, so a failed run adds no value instead of pulling the median
  // down with a zero.
  std::optional<double> bits_per_second;
  double syscalls_per_datagram = -1;
  double client_switches_per_datagram = -1;
  double server_switches_per_datagram = -1;
  std::string note;
};

// The samples of one figure over the runs.
struct Figure {
  // Add appends to each vector separately and skips what was not measured, so these can differ in
  // length and an index does not identify a run.
  std::vector<double> bits_per_second;
  std::vector<double> syscalls_per_datagram;
  std::vector<double> client_switches_per_datagram;
  std::vector<double> server_switches_per_datagram;
  std::string note;  // of the last run

  std::optional<double> Median() const;
};

// Takes its argument by value because it sorts, which leaves the caller's order alone. The input
// must not be empty: both callers check that first. For {3, 1, 2} the result is the middle value
// 2; for {4, 1, 3, 2} it is (2 + 3) / 2 = 2.5.
double MedianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::optional<double> Figure::Median() const {
  if (bits_per_second.empty()) return std::nullopt;
  return MedianOf(bits_per_second);
}

// Folds one run into its figure. The tests are >= 0 rather than > 0 because a measured zero is a
// real value, while -1 marks a missing one.
void Add(Figure& figure, const Sample& sample) {
  if (sample.bits_per_second) figure.bits_per_second.push_back(*sample.bits_per_second);
  if (sample.syscalls_per_datagram >= 0) figure.syscalls_per_datagram.push_back(sample.syscalls_per_datagram);
  if (sample.client_switches_per_datagram >= 0) {
    figure.client_switches_per_datagram.push_back(sample.client_switches_per_datagram);
  }
  if (sample.server_switches_per_datagram >= 0) {
    figure.server_switches_per_datagram.push_back(sample.server_switches_per_datagram);
  }
  // Replaced even when the run failed, so the printed note may explain a failure while the numbers
  // beside it come from earlier runs.
  figure.note = sample.note;
}

// Voluntary and involuntary context switches of every thread of `pid` so far.
std::optional<std::uint64_t> ProcessContextSwitches(pid_t pid) {
  std::error_code error;
  std::uint64_t total = 0;
  // With the error code overload, a pid that has no /proc entry gives an empty loop and sets
  // error, which becomes nullopt below. A thread that ends before its status file is opened just
  // contributes nothing.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      // rfind with position 0 only matches at the start of the line, so it is a prefix test. The
      // first pattern therefore does not match the nonvoluntary line, and each counter is added
      // once.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        // stoull skips the whitespace that follows the colon.
        total += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  if (error) return std::nullopt;
  return total;
}

// Exits with 2, which keeps a wrong command line apart from the 1 that Main and main return for a
// failed measurement.
[[noreturn]] void Usage(const char* problem) {
  std::fprintf(stderr,
               "morvane_bench_transport: %s\nusage: morvane_bench_transport [--seconds N] [--tool PATH] "
               "[--iperf3 PATH]\n",
               problem);
  std::exit(2);
}

// Starts from defaults and lets options replace them; an option given twice keeps its last value.
Settings Parse(int argc, char** argv) {
  Settings settings;
  settings.tool = platform::PlatformPaths::ExecutableDirectory() / "morvane-quic-bench";
  if (auto found = platform::FindExecutable("iperf3")) settings.iperf3 = *found;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    // Every option takes a value, so the loop consumes two arguments per turn. This check comes
    // before the name is looked at, so a lone unknown option at the end is reported as lacking a
    // value.
    if (i + 1 >= argc) Usage("every option needs a value");
    std::string value = argv[++i];
    if (name == "--seconds") {
      char* end = nullptr;
      settings.seconds = std::strtod(value.c_str(), &end);
      // The range is written as a negated condition so that NaN, which strtod accepts and which
      // fails every comparison, is rejected too. An empty value parses as 0 and is rejected by the
      // lower bound.
      if (*end != '\0' || !(settings.seconds > 0 && settings.seconds <= 600)) Usage("--seconds must be 0 to 600");
    } else if (name == "--runs") {
      char* end = nullptr;
      const long runs = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || runs < 1 || runs > 100) Usage("--runs must be 1 to 100");
      settings.runs = static_cast<int>(runs);
    } else if (name == "--tool") {
      settings.tool = value;
    } else if (name == "--iperf3") {
      settings.iperf3 = value;
    } else {
      Usage("unknown option");
    }
  }
  // Checked after the loop so that --tool can stand in for a missing default. The iperf3 path gets
  // no such check because its figures are optional.
  if (!fs::exists(settings.tool)) Usage("morvane-quic-bench not found; build it or give --tool");
  return settings;
}

// A port that is free for TCP and UDP on 127.0.0.1 right now.
unsigned short FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves sin_port at 0, which asks the kernel to choose a port at bind;
  // getsockname then reads back the chosen one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // In and out parameter: it must hold the buffer's size before getsockname is called.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// to_string writes six decimals, so 5 becomes "5.000000" and a fraction such as 2.5 survives on
// the command line.
std::string Seconds(double seconds) { return std::to_string(seconds); }

// One morvane-quic-bench client run; its JSON line.
std::optional<nlohmann::json> RunClient(const Settings& s, const std::string& secret, const std::string& address,
                                        const char* mode, std::size_t size) {
  ChildProcess client(s.tool, {"client", "--connect", address, "--secret", secret, "--mode", mode, "--seconds",
                               Seconds(s.seconds), "--size", std::to_string(size)});
  // The time limit is the measuring time plus 120 s for everything around it: 125 s for the
  // default of 5. The cast is needed because a floating-point duration does not convert to whole
  // nanoseconds implicitly.
  std::optional<int> code = client.Wait(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s.seconds) + 120s));
  if (!code.has_value()) {
    client.Stop();
    std::fprintf(stderr, "  %s client did not finish\n", mode);
    return std::nullopt;
  }
  std::optional<std::string> line = client.ReadLine(1s);
  // Both are required: a zero exit without a line of output is as much a failure as a non-zero
  // exit.
  if (*code != 0 || !line.has_value()) {
    std::fprintf(stderr, "  %s client failed (exit %d): %s", mode, *code, client.StandardError().c_str());
    return std::nullopt;
  }
  // Malformed JSON throws; nothing here catches it, so it reaches main and ends the whole
  // benchmark with exit code 1. A client that fails or times out only loses this one sample.
  return nlohmann::json::parse(*line);
}

// `server` is the echo server's process id, for its context switches.
Sample Ours(const Settings& s, const std::string& secret, const std::string& address, const char* mode,
            std::size_t size, pid_t server) {
  Sample figure;
  // Read before the client starts, so the difference also covers connection setup and closing, not
  // just the measured seconds.
  const std::optional<std::uint64_t> server_before = ProcessContextSwitches(server);
  if (auto result = RunClient(s, secret, address, mode, size)) {
    const std::optional<std::uint64_t> server_after = ProcessContextSwitches(server);
    figure.bits_per_second = (*result)["goodput"].get<double>();
    figure.note = std::to_string((*result)["bytes"].get<std::uint64_t>()) + " bytes echoed";
    const auto datagrams = static_cast<double>((*result)["datagrams"].get<std::uint64_t>());
    // Guards the divisions below; with no datagrams the per-datagram values stay at -1, yet the
    // goodput is kept.
    if (datagrams > 0) {
      // For example, 300 send calls and 200 receive calls over 1000 datagrams give 0.5. Values
      // below 1 mean that a call handled several datagrams.
      figure.syscalls_per_datagram = static_cast<double>((*result)["send_calls"].get<std::uint64_t>() +
                                                         (*result)["receive_calls"].get<std::uint64_t>()) /
                                     datagrams;
      figure.client_switches_per_datagram =
          static_cast<double>((*result)["context_switches"].get<std::uint64_t>()) / datagrams;
      if (server_before && server_after) {
        figure.server_switches_per_datagram = static_cast<double>(*server_after - *server_before) / datagrams;
      }
    }
  }
  return figure;
}

// Runs a fresh iperf3 server and client for one sample. Problems end up in the note and leave the
// rate empty, unlike bad output from our own client, which stops the program.
Sample Iperf3(const Settings& s, bool udp) {
  Sample figure;
  if (s.iperf3.empty()) {
    figure.note = "iperf3 not installed (scripts/install-deps installs it)";
    return figure;
  }
  const std::string port = std::to_string(FreePort());
  // -1 makes the server serve one test and exit, so each call needs its own. --forceflush pushes
  // its output through the pipe at once; otherwise the line awaited below could sit in a buffer.
  ChildProcess server(s.iperf3, {"-s", "-1", "--forceflush", "-B", "127.0.0.1", "-p", port});
  bool listening = false;
  // The client must not start before the server listens. The 20 s apply to each line, not to the
  // whole wait, and the loop also ends when no further line comes.
  while (auto line = server.ReadLine(20s)) {
    if (line->find("Server listening") != std::string::npos) {
      listening = true;
      break;
    }
  }
  if (!listening) {
    figure.note = "iperf3 server did not start: " + server.StandardError();
    return figure;
  }
  std::vector<std::string> arguments = {"-c", "127.0.0.1", "-p", port, "-t", Seconds(s.seconds), "-J"};
  // -b 0 lifts iperf3's default rate limit for UDP, and -l 1400 sets the datagram size.
  if (udp) arguments.insert(arguments.end(), {"-u", "-b", "0", "-l", "1400"});
  platform::ProcessStartInfo start;
  start.program = s.iperf3;
  start.arguments = arguments;
  start.time_limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(s.seconds) + 60s);
  platform::ProcessResult result = platform::SystemProcessRunner().Run(start);
  server.Stop();
  // The client's outcome is judged by its report alone: output that is not JSON, or a report
  // without these keys, throws and becomes a note with the client's standard error.
  try {
    nlohmann::json report = nlohmann::json::parse(result.standard_output);
    const nlohmann::json& received = report.at("end").at("sum_received");
    // Stored before the loss is read, so a report without a loss figure still yields a rate.
    figure.bits_per_second = received.at("bits_per_second").get<double>();
    if (udp) {
      figure.note = "sender lost " + std::to_string(report["end"]["sum"]["lost_percent"].get<double>()) + " %";
    }
  } catch (const std::exception& e) {
    figure.note = std::string("iperf3 failed: ") + e.what() + " " + result.standard_error;
  }
  return figure;
}

// Same measurement as Ours, but the client connects to a relay made for this call, which forwards
// to the server. The context switches are still those of the server process.
Sample ThroughRelay(const Settings& s, const std::string& secret, const asio::ip::udp::endpoint& server,
                    pid_t server_pid, double loss, std::size_t size) {
  LossyUdpRelay::Options options;
  options.Server = server;
  options.LossRate = loss;
  // The seed is fixed, so every run and both loss rates start the relay from the same one.
  options.Seed = 1;
  // Longer than the client's own limit of the measuring time plus 120 s, so the relay does not
  // expire under a slow client: 185 s against 125 s by default.
  options.Lifetime =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s.seconds) + 180s);
  // 2^40, about 1.1 million million, is far more than a run can send, so the count does not end
  // the relay early.
  options.MaxDatagrams = std::uint64_t{1} << 40;
  LossyUdpRelay relay(options);
  std::ostringstream address;
  address << relay.ClientFacingEndPoint();
  Sample figure = Ours(s, secret, address.str(), "stream", size, server_pid);
  LossyUdpRelay::Counts counts = relay.GetCounts();
  figure.note += ", relay lost " + std::to_string(counts.ClientToServer.Lost + counts.ServerToClient.Lost) + " of " +
                 std::to_string(counts.ClientToServer.Received + counts.ServerToClient.Received) + " datagrams";
  return figure;
}

// "min / median / max" of `values` scaled by `scale`, or n/a.
std::string Spread(const std::vector<double>& values, double scale, const char* format) {
  if (values.empty()) return "n/a";
  // These are iterators into values; they stay valid below because MedianOf sorts a copy.
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  char text[96];
  const std::string f = std::string(format) + " / " + format + " / " + format;
  std::snprintf(text, sizeof text, f.c_str(), *low / scale, MedianOf(values) / scale, *high / scale);
  return text;
}

void PrintFigure(const char* name, const Figure& f) {
  std::printf("  %-44s %s Mbit/s  %s\n", name, Spread(f.bits_per_second, 1e6, "%.1f").c_str(), f.note.c_str());
  // iperf3 figures never carry these counts, so they get one line only. The server's part can
  // still print n/a on its own when /proc could not be read.
  if (!f.syscalls_per_datagram.empty()) {
    std::printf("  %-44s   syscalls/datagram %s, context switches/datagram client %s, server %s\n", "",
                Spread(f.syscalls_per_datagram, 1, "%.3f").c_str(),
                Spread(f.client_switches_per_datagram, 1, "%.3f").c_str(),
                Spread(f.server_switches_per_datagram, 1, "%.3f").c_str());
  }
}

// Divides our median by the reference's. A goal of 0 means that the ratio is informative and gets
// no verdict.
void PrintRatio(const char* name, const Figure& ours, const Figure& reference, double goal) {
  const std::optional<double> a = ours.Median();
  const std::optional<double> b = reference.Median();
  // Covers figures with no successful run, such as iperf3 when it is not installed, and a zero
  // reference that would make the division meaningless.
  if (!a || !b || *b <= 0) {
    std::printf("  %-44s       n/a\n", name);
    return;
  }
  double ratio = *a / *b;
  if (goal > 0) {
    // The verdict uses the unrounded ratio: 0.996 against a goal of 1.0 prints as 1.00x and still
    // says MISSED.
    std::printf("  %-44s %8.2fx  goal >= %.1fx: %s\n", name, ratio, goal, ratio >= goal ? "met" : "MISSED");
  } else {
    std::printf("  %-44s %8.2fx\n", name, ratio);
  }
}

// Starts one echo server, runs every measurement against it one at a time, then prints figures and
// ratios. The server must outlive the rounds because all of our own figures share its address and
// pid.
int Main(int argc, char** argv) {
  Settings s = Parse(argc, argv);
  Bytes secret_bytes(16);
  FillRandom(secret_bytes);
  const std::string secret = ToHex(secret_bytes);

  // Port 0 lets the system choose, so the real address is only known from the JSON line the server
  // prints once it listens.
  ChildProcess server(s.tool, {"server", "--listen", "127.0.0.1:0", "--secret", secret});
  std::optional<std::string> listening_line = server.ReadLine(30s);
  if (!listening_line.has_value()) {
    std::fprintf(stderr, "morvane_bench_transport: the server did not start: %s", server.StandardError().c_str());
    return 1;
  }
  nlohmann::json listening = nlohmann::json::parse(*listening_line);
  const std::string address = listening["listening"].get<std::string>();
  // Splits at the last colon, since the port follows it. The relay needs the endpoint in parsed
  // form, while the client takes the address as text.
  const std::size_t colon = address.rfind(':');
  const asio::ip::udp::endpoint server_end_point(asio::ip::make_address(address.substr(0, colon)),
                                                 static_cast<unsigned short>(std::stoi(address.substr(colon + 1))));

  std::printf("Transport goodput on loopback, %d runs of %.1f s per figure (%u cores)\n", s.runs, s.seconds,
              std::thread::hardware_concurrency());
  std::printf("  server socket buffers granted: receive %d, send %d bytes (asked for 8 MiB)\n",
              listening["receive_buffer"].get<int>(), listening["send_buffer"].get<int>());
  // Output to a pipe or file is buffered in blocks; without this the header would stay hidden
  // until the measurements, which take minutes with longer settings, are done.
  std::fflush(stdout);

  constexpr std::size_t kDatagramSize = 1336;  // the largest payload of a 1400-byte datagram
  constexpr std::size_t kStreamWrite = 64 * 1024;
  const pid_t server_pid = server.Pid();
  Figure datagrams, stream, iperf_udp, iperf_tcp, relay_clean, relay_lossy;
  const std::vector<std::pair<Figure*, std::function<Sample()>>> measurements = {
      {&datagrams, [&] { return Ours(s, secret, address, "datagram", kDatagramSize, server_pid); }},
      {&stream, [&] { return Ours(s, secret, address, "stream", kStreamWrite, server_pid); }},
      {&iperf_udp, [&] { return Iperf3(s, true); }},
      {&iperf_tcp, [&] { return Iperf3(s, false); }},
      {&relay_clean, [&] { return ThroughRelay(s, secret, server_end_point, server_pid, 0, kStreamWrite); }},
      {&relay_lossy, [&] { return ThroughRelay(s, secret, server_end_point, server_pid, 0.01, kStreamWrite); }},
  };
  // Round by round, so that a change in the machine's load touches every
  // figure alike.
  for (int run = 0; run < s.runs; ++run) {
    // Each call blocks until its run is over, so no two measurements compete for the machine. With
    // the defaults, 3 rounds of 6 figures at 5 s take at least 90 s.
    for (const auto& [figure, measure] : measurements) Add(*figure, measure());
  }
  server.Stop();

  std::printf(
      "\nFigures, min / median / max (ours count bytes echoed back to the client; iperf3's bytes received "
      "one way)\n");
  PrintFigure("QUIC datagrams, 1336-byte payloads, echo", datagrams);
  PrintFigure("QUIC stream, 64 KiB writes, echo", stream);
  PrintFigure("iperf3 UDP, 1400-byte datagrams, -b 0", iperf_udp);
  PrintFigure("iperf3 TCP", iperf_tcp);
  PrintFigure("QUIC stream through the relay, no loss", relay_clean);
  PrintFigure("QUIC stream through the relay, 1 % loss", relay_lossy);
  std::printf("\nRatios\n");
  PrintRatio("datagrams / iperf3 UDP", datagrams, iperf_udp, 1.0);
  PrintRatio("stream / iperf3 UDP", stream, iperf_udp, 0.8);
  PrintRatio("stream / iperf3 TCP", stream, iperf_tcp, 0);
  PrintRatio("1 % loss / no loss, both through the relay", relay_lossy, relay_clean, 0.5);
  // The loss goal compares like with like, both through the relay; this one
  // also carries the relay's own cost, so it has no goal.
  PrintRatio("1 % loss through the relay / stream direct", relay_lossy, stream, 0);

  // One successful run is enough for a median. The iperf3 figures are left out on purpose of this
  // test: without them the ratios print n/a and the exit code is still 0.
  bool measured = datagrams.Median() && stream.Median() && relay_clean.Median() && relay_lossy.Median();
  return measured ? 0 : 1;
}

}  // namespace
}  // namespace morvane

// Turns an exception that no measurement handled, such as a missing key in the client's JSON, into
// a message and exit code 1.
int main(int argc, char** argv) {
  try {
    return morvane::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "morvane_bench_transport: %s\n", e.what());
    return 1;
  }
}
