// The automation layer on its own: error texts, apartments, registration,
// and clients of peers that misbehave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/errors.h"
#include "fixtures/rig_server_process.h"
#include "platform/automation/automation.h"
#include "platform/automation/messages.h"
#include "platform/automation/registration.h"
#include "platform/automation/server.h"
#include "platform/automation/wire.h"

namespace tunelink::automation {
namespace {

// Formatter that always fails with ERROR_NOT_ENOUGH_MEMORY and leaves the text untouched, so
// error_text must fall back to its third form, which names both the original code and the
// formatter's own failure code.
std::uint32_t cannot_allocate(std::uint32_t, std::u16string&) { return ERROR_NOT_ENOUGH_MEMORY; }

// The three forms are a system message, a parenthesised note when the system has no text for the
// code, and a sentence naming the formatter's failure. Codes up to 0xFFFF print as four hex digits
// and larger ones as eight: 0x5 shows as [0x0005], but 0x10000 shows as [0x00010000].
TEST(ErrorText, HasTheThreeForms) {
  struct Case {
    HRESULT code;
    MessageFormatter format;
    const char* text;
  };
  // HRESULT values above 0x7FFFFFFF are built with hresult(), so the table can list raw numbers
  // beside the named constants.
  const Case cases[] = {
      {REGDB_E_CLASSNOTREG, format_system_message, "[0x80040154] Class not registered"},
      {CO_E_CLASSSTRING, format_system_message, "[0x800401f3] Invalid class string"},
      {S_OK, format_system_message, "[0x0000] The operation completed successfully."},
      {hresult(0xFFFF), format_system_message, "[0xffff] (The system cannot format this message error.)"},
      {hresult(0x10000), format_system_message,
       "[0x00010000] (The system cannot format this message error.)"},
      {hresult(0x80001234), format_system_message,
       "[0x80001234] (The system cannot format this message error.)"},
      {REGDB_E_CLASSNOTREG, cannot_allocate,
       "[0x80040154] The system failed to format error 0x80040154 with error 0x0008."},
      {hresult(0x5), cannot_allocate, "[0x0005] The system failed to format error 0x0005 with error 0x0008."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.code, c.format), c.text);
}

// Each code the layer can hand back must have a system message. error_text must also strip any
// trailing newline or space from that message, so the text can be joined into longer lines.
TEST(ErrorText, EveryCodeTheLayerReturnsHasItsText) {
  for (HRESULT code : {S_FALSE,
                       E_NOTIMPL,
                       E_NOINTERFACE,
                       E_POINTER,
                       E_FAIL,
                       E_UNEXPECTED,
                       E_ACCESSDENIED,
                       E_OUTOFMEMORY,
                       E_INVALIDARG,
                       RPC_E_CHANGED_MODE,
                       RPC_E_DISCONNECTED,
                       RPC_E_INVALID_DATAPACKET,
                       RPC_S_SERVER_UNAVAILABLE,
                       CO_E_NOTINITIALIZED,
                       CO_E_CLASSSTRING,
                       REGDB_E_CLASSNOTREG,
                       CO_E_SERVER_EXEC_FAILURE,
                       CLASS_E_NOAGGREGATION,
                       DISP_E_UNKNOWNINTERFACE,
                       DISP_E_MEMBERNOTFOUND,
                       DISP_E_PARAMNOTFOUND,
                       DISP_E_TYPEMISMATCH,
                       DISP_E_UNKNOWNNAME,
                       DISP_E_BADVARTYPE,
                       DISP_E_EXCEPTION,
                       DISP_E_BADPARAMCOUNT}) {
    std::u16string text;
    // format_system_message returns 0 on success, and the hex stream puts the failing code into
    // the failure message.
    ASSERT_EQ(format_system_message(static_cast<std::uint32_t>(code), text), 0u) << std::hex << code;
    std::string shown = error_text(code);
    EXPECT_FALSE(shown.ends_with("\n") || shown.ends_with(" ")) << shown;
  }
}

// Runs in a fresh thread so the apartment count of the test's main thread is never touched,
// whatever the assertions do.
TEST(Apartment, CountsPerThreadAndKeepsTheMultithreadedApartment) {
  std::thread([] {
    // Uninitialised and no apartment yet: creation is refused.
    IDispatch* object = nullptr;
    // Before any thread has joined an apartment, creation is refused at once, before any class
    // lookup.
    EXPECT_EQ(CoCreateInstance(CLSID{}, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &object),
              CO_E_NOTINITIALIZED);

    // The first call joins the multithreaded apartment with S_OK. A repeat with the same model
    // returns S_FALSE but still adds to the count. A call asking for the other model is refused
    // and not counted.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);

    // While this thread is a member, another thread that never initialised
    // uses objects as one too.
    std::thread([] {
      IDispatch* other = nullptr;
      // REGDB_E_CLASSNOTREG for the empty CLSID shows that the call got past the initialisation
      // check, so the uninitialised thread was treated as a member.
      EXPECT_EQ(CoCreateInstance(CLSID{}, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &other),
                REGDB_E_CLASSNOTREG);
    }).join();

    CoUninitialize();
    // One call was refused, so two were counted: still a member.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    // This second uninitialise brings the count to zero, so the multithreaded apartment ends.
    CoUninitialize();
    // With no member thread left, an uninitialised thread is refused again.
    std::thread([] {
      IDispatch* other = nullptr;
      EXPECT_EQ(CoCreateInstance(CLSID{}, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &other),
                CO_E_NOTINITIALIZED);
    }).join();

    // Once ended, the thread may choose the other model.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
    CoUninitialize();  // unbalanced: does nothing
    // The extra CoUninitialize did not drive the count below zero: a fresh join with either model
    // succeeds.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
  }).join();
}

TEST(Values, BstrIsCountedUtf16) {
  BSTR text = SysAllocString(u"On-line");
  ASSERT_NE(text, nullptr);
  // The length counts UTF-16 code units, not bytes: seven for "On-line".
  EXPECT_EQ(SysStringLen(text), 7u);
  EXPECT_EQ(std::u16string_view(text), u"On-line");
  SysFreeString(text);

  const char16_t with_nul[] = {u'a', u'\0', u'b'};
  // SysAllocStringLen copies exactly the count given, including the embedded NUL, and adds a
  // terminator after it at index 3.
  BSTR counted = SysAllocStringLen(with_nul, 3);
  EXPECT_EQ(SysStringLen(counted), 3u);
  EXPECT_EQ(counted[3], u'\0');
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_BSTR;
  value.bstr = counted;
  // VariantClear frees the BSTR the variant owns and resets the type to VT_EMPTY, so counted must
  // not be freed again.
  EXPECT_EQ(VariantClear(&value), S_OK);
  EXPECT_EQ(value.vt, VT_EMPTY);
  // A null BSTR reads as length 0, and freeing it does nothing.
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);

  // Characters outside the Basic Multilingual Plane are one surrogate pair in UTF-16 and four
  // bytes in UTF-8. Both directions must round-trip the same text.
  EXPECT_EQ(to_utf8(u"Gr\u00fc\u00dfe \U0001F4FB"),
            "Gr\xc3\xbc\xc3\x9f"
            "e \xf0\x9f\x93\xbb");
  EXPECT_EQ(to_utf16("Gr\xc3\xbc\xc3\x9f"
                     "e \xf0\x9f\x93\xbb"),
            u"Gr\u00fc\u00dfe \U0001F4FB");
  // A lone high surrogate cannot be encoded, so it becomes U+FFFD (three bytes in UTF-8) and the
  // surrounding characters are kept.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ(to_utf8(lone),
            "a\xef\xbf\xbd"
            "b");
  // The invalid byte 0xff and the truncated sequence 0xc3 at the end each become one U+FFFD.
  EXPECT_EQ(to_utf16("a\xff\xc3"), u"a\uFFFD\uFFFD");
}

TEST(Values, GuidTextRoundTrips) {
  GUID parsed;
  // guid_text writes the braced, upper-case, dashed form, and parse_guid reads it back into the
  // same value.
  ASSERT_TRUE(parse_guid(guid_text(IID_IDispatch), parsed));
  EXPECT_EQ(parsed, IID_IDispatch);
  EXPECT_EQ(guid_text(IID_IDispatch), "{00020400-0000-0000-C000-000000000046}");
  // Refused inputs include the empty string, a string one digit short, a non-hex digit, a string
  // without braces and with trailing text, and a wrong separator.
  for (const char* bad :
       {"", "{00020400-0000-0000-C000-00000000004}", "{00020400-0000-0000-C000-00000000004G}",
        "00020400-0000-0000-C000-000000000046xx", "{00020400+0000-0000-C000-000000000046}"}) {
    EXPECT_FALSE(parse_guid(bad, parsed)) << bad;
  }
}

class Registrations : public testing::RigServerTest {};

// IID_IDispatch serves as the class id here, so a successful lookup must return exactly that
// value.
TEST_F(Registrations, MapProgIdsToClassesAndRefuseBadNames) {
  CLSID clsid;
  EXPECT_EQ(CLSIDFromProgID(u"Omnirig.OmnirigX", &clsid), CO_E_CLASSSTRING);
  Registration registration{"Omnirig.OmnirigX", IID_IDispatch, "/tmp/x.sock", {}};
  write_registration(registration);
  EXPECT_EQ(CLSIDFromProgID(u"Omnirig.OmnirigX", &clsid), S_OK);
  EXPECT_EQ(clsid, IID_IDispatch);
  EXPECT_EQ(find_registration(clsid)->socket_path, "/tmp/x.sock");

  // A ProgID never reaches outside the folder.
  std::filesystem::create_directories(folder_ / "data" / "tunelink");
  // The registration file is copied one folder up under the name "escape". A path-walking ProgID
  // like "../escape" would therefore find a real file, so its refusal must come from checking the
  // name, not from the file being absent.
  std::filesystem::copy_file(folder_ / "data" / "tunelink" / "automation" / "Omnirig.OmnirigX",
                             folder_ / "data" / "tunelink" / "escape");
  for (const char16_t* bad : {u"../escape", u"..", u"", u"a/b", u".hidden"}) {
    EXPECT_EQ(CLSIDFromProgID(bad, &clsid), CO_E_CLASSSTRING);
  }
  // Writing is refused by the same name rule, with a thrown tunelink::Error instead of an HRESULT.
  EXPECT_THROW(write_registration({"../escape", IID_IDispatch, "/tmp/x.sock", {}}), tunelink::Error);

  // A start command must name its program by full path.
  write_registration({"Omnirig.OmnirigX", IID_IDispatch, "/tmp/x.sock", {"rigserver"}});
  // The start command names a bare program rather than a full path, so the whole registration is
  // treated as unusable and the lookup fails as if the ProgID were unknown.
  EXPECT_EQ(CLSIDFromProgID(u"Omnirig.OmnirigX", &clsid), CO_E_CLASSSTRING);

  // Removal reports whether a registration existed: true the first time, false once it is gone.
  EXPECT_TRUE(remove_registration("Omnirig.OmnirigX"));
  EXPECT_FALSE(remove_registration("Omnirig.OmnirigX"));
}

// Runs the real rigserver binary. Registering must record the socket given and a start command
// whose program is the canonical path of that binary.
TEST_F(Registrations, ServerRegistersAndUnregisters) {
  std::string program = rigserver_path().string();
  ASSERT_EQ(std::system((program + " --register --socket " + socket_path_.string() + " > /dev/null").c_str()),
            0);
  auto registration = find_registration("Omnirig.OmnirigX");
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->socket_path, socket_path_.string());
  ASSERT_FALSE(registration->start_command.empty());
  EXPECT_EQ(registration->start_command.front(), std::filesystem::canonical(program).string());
  ASSERT_EQ(std::system((program + " --unregister > /dev/null").c_str()), 0);
  EXPECT_FALSE(find_registration("Omnirig.OmnirigX"));
}

TEST_F(Registrations, StartCommandThatDoesNotServeIsAFailure) {
  // The command runs and ends without listening: no wait for a time-out.
  for (std::vector<std::string> command :
       {std::vector<std::string>{"/bin/false"}, {"/nonexistent/rigserver"}}) {
    // Each case overwrites the same ProgID with a different start command. /bin/false runs and
    // exits, while the nonexistent path cannot be executed at all.
    write_registration({"Omnirig.OmnirigX", IID_IDispatch, socket_path_.string(), command});
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IDispatch* object = nullptr;
    EXPECT_EQ(CoCreateInstance(IID_IDispatch, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &object),
              CO_E_SERVER_EXEC_FAILURE)
        << command[0];
    // On failure the out pointer is left null, so the caller has nothing to release.
    EXPECT_EQ(object, nullptr);
    CoUninitialize();
  }
}

// A server started from its registration outlives us: it gets /dev/null
// for standard input, output and error, its ready descriptor, and nothing
// else of ours, whatever we had open without close-on-exec (a library's
// socket, a file); and no ignored signal of ours.
TEST_F(Registrations, StartedServerHoldsNoDescriptorOfOurs) {
  // A shell reads the ignored signals (Python ignores some at start-up), then
  // Python lists the descriptors.
  const auto record = folder_ / "child.txt";
  // The shell script records its ignored-signal mask and then execs Python, so Python sees exactly
  // the descriptors the shell inherited.
  const auto shell_script = folder_ / "recorder.sh";
  const auto python_script = folder_ / "recorder.py";
  std::ofstream(shell_script) << "grep -E '^SigIgn' /proc/$$/status > \"$1\"\n"
                              << "exec /usr/bin/python3 \"$2\" \"$1\"\n";
  // Python leaves out links into /proc, which drops the descriptor its own listdir holds open. It
  // then records the ready variable and writes one byte to descriptor 3 to report ready.
  std::ofstream(python_script)
      << "import os, sys\n"
         "fds = {}\n"
         "for fd in os.listdir('/proc/self/fd'):\n"
         "    try: fds[int(fd)] = os.readlink('/proc/self/fd/' + fd)\n"
         "    except OSError: pass\n"
         "with open(sys.argv[1], 'a') as f:\n"
         "    for fd in sorted(fds):\n"
         "        if not fds[fd].startswith('/proc/'): f.write(f'{fd} {fds[fd]}\\n')\n"
         "    f.write('ready ' + os.environ.get('TUNELINK_AUTOMATION_READY_FD', '') + '\\n')\n"
         "os.write(3, b'x')\n";
  write_registration({"Omnirig.OmnirigX",
                      IID_IDispatch,
                      socket_path_.string(),
                      {"/bin/sh", shell_script.string(), record.string(), python_script.string()}});

  // What a library might leave open for a child: a listening socket and a
  // file, neither close-on-exec; and an ignored signal.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const int file = ::open("/proc/self/exe", O_RDONLY);
  ASSERT_GE(file, 0);
  // SIGPIPE is ignored here, so the child's all-zero SigIgn mask proves that ignored dispositions
  // were reset before exec.
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);

  // The old SIGPIPE handler, the file and the listener are restored or closed only after the
  // creation returns, so they are all in place while the child starts.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  IDispatch* object = nullptr;
  // The recorder reports ready but never serves: the creation fails.
  EXPECT_EQ(CoCreateInstance(IID_IDispatch, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &object),
            CO_E_SERVER_EXEC_FAILURE);
  CoUninitialize();
  ::signal(SIGPIPE, old_pipe);
  ::close(file);
  ::close(listener);

  std::ifstream in(record);
  std::stringstream text;
  text << in.rdbuf();
  const std::string seen = text.str();
  // Expected record: the zero mask, descriptors 0 to 2 on /dev/null, and descriptor 3 on a pipe.
  const std::string expected_start =
      "SigIgn:\t0000000000000000\n0 /dev/null\n1 /dev/null\n2 /dev/null\n3 pipe:[";
  ASSERT_EQ(seen.substr(0, expected_start.size()), expected_start) << seen;
  EXPECT_TRUE(seen.ends_with("]\nready 3\n")) << seen;
  // Six lines are expected: SigIgn, descriptors 0, 1, 2 and 3, and ready. Any leaked listener or
  // file descriptor would add a seventh.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 6) << seen;
}

// LocalServer::listen may delete what is at its path only when it is a socket nobody serves.
// Anything else at that path must make it throw and leave the path as it was.
TEST_F(Registrations, ServerReplacesOnlyAStaleSocket) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> place;
    bool listens;
  };
  const Case cases[] = {
      {"nothing there", [](const std::string&) {}, true},
      {"a socket nobody serves",
       [](const std::string& path) {
         // Binding creates the socket file. Closing without listen leaves that file behind with
         // nobody serving it.
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strcpy(address.sun_path, path.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       true},
      {"a file given by mistake", [](const std::string& path) { std::ofstream(path) << "keep me"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = socket_path_.string();
    // Each case starts from an empty path, so a socket left by the previous case cannot hide a
    // failure.
    std::filesystem::remove(path);
    c.place(path);
    LocalServer server(path, IID_IDispatch, [] { return std::shared_ptr<ServerObject>(); });
    if (c.listens) {
      EXPECT_NO_THROW(server.listen());
      // After a successful listen the path holds a socket again, either new or replacing the stale
      // one.
      EXPECT_EQ(std::filesystem::status(path).type(), std::filesystem::file_type::socket);
    } else {
      EXPECT_THROW(server.listen(), tunelink::Error);
      // The file survived the failed listen with its content unchanged.
      std::ifstream kept(path);
      std::string text;
      std::getline(kept, text);
      EXPECT_EQ(text, "keep me");
    }
  }
}

// Each bad argument must print its error as the first output line, prefixed with the program name,
// and exit with status 1.
TEST_F(Registrations, ServerRefusesBadArgumentsByName) {
  struct Case {
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"--mode abc", "rigserver: Not a 32-bit number: abc"},
      {"--freq 14074000x", "rigserver: Not a 32-bit number: 14074000x"},
      {"--freq 0x1ffffffff", "rigserver: Not a 32-bit number: 0x1ffffffff"},
      {"--mode 99999999999999999999", "rigserver: Not a 32-bit number: 99999999999999999999"},
      {"--fail-code Mode", "rigserver: --fail-code wants NAME=HRESULT"},
      {"--status", "rigserver: Missing value after --status"},
      {"--bogus", "rigserver: Unknown argument: --bogus (see --help)"},
  };
  for (const auto& c : cases) {
    // 2>&1 routes the error text into the pipe that popen reads, and </dev/null keeps the child
    // off the test's standard input.
    std::string command = rigserver_path().string() + " " + c.args + " 2>&1 </dev/null";
    std::FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char line[256] = {};
    // fgets reads at most 255 characters. If the program printed nothing, first stays empty and
    // the comparison fails with a visible value.
    std::string first = std::fgets(line, sizeof line, out) != nullptr ? line : "";
    // pclose returns the wait status, which WIFEXITED and WEXITSTATUS then decode.
    int status = ::pclose(out);
    if (!first.empty() && first.back() == '\n') first.pop_back();
    EXPECT_EQ(first, c.error) << c.args;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.args;
  }
}

void send_raw(int fd, const std::vector<std::uint8_t>& bytes) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. An ASSERT
  // failure here returns only from this helper, not from the calling test.
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Returns a connected descriptor, or -1 after closing the socket if nothing accepts at the path.
int connect_to(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(Registrations, ServerDropsAClientWhoseRequestDoesNotParse) {
  // frame writes the parts into a body, then prefixes the body with its length as a u32, giving
  // the framing that receive_frame reads.
  auto frame = [](std::initializer_list<std::function<void(wire::Writer&)>> parts) {
    wire::Writer w;
    for (const auto& part : parts) part(w);
    wire::Writer framed;
    framed.u32(static_cast<std::uint32_t>(w.bytes().size()));
    for (std::uint8_t b : w.bytes()) framed.u8(b);
    return framed.bytes();
  };
  // op, u32 and u16 each return a closure that writes one field, so a case reads as the sequence
  // of fields it sends.
  auto op = [](wire::Op o) { return [o](wire::Writer& w) { w.u8(static_cast<std::uint8_t>(o)); }; };
  auto u32 = [](std::uint32_t v) { return [v](wire::Writer& w) { w.u32(v); }; };
  auto u16 = [](std::uint16_t v) { return [v](wire::Writer& w) { w.u16(v); }; };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"empty request", frame({})},
      {"unknown operation", frame({[](wire::Writer& w) { w.u8(9); }})},
      {"frame larger than any message", {0x00, 0x00, 0x00, 0x40, 1, 2, 3}},
      {"create cut short", frame({op(wire::Op::Create), u32(1)})},
      {"too many names", frame({op(wire::Op::GetIds), u32(1), u32(0x400), u32(1000)})},
      {"no names", frame({op(wire::Op::GetIds), u32(1), u32(0x400), u32(0)})},
      {"name longer than its frame",
       frame({op(wire::Op::GetIds), u32(1), u32(0x400), u32(1), u32(0xFFFFFFFF)})},
      {"too many arguments", frame({op(wire::Op::Invoke), u32(1), u32(1), u32(0x400), u16(2), u32(17)})},
      {"an object as argument",
       frame({op(wire::Op::Invoke), u32(1), u32(1), u32(0x400), u16(4), u32(1), u16(VT_DISPATCH), u32(1)})},
      {"more named than arguments",
       frame({op(wire::Op::Invoke), u32(1), u32(1), u32(0x400), u16(4), u32(0), u32(1), u32(0xFFFFFFFD)})},
      {"bytes after a release", frame({op(wire::Op::Release), u32(1), u32(0)})},
  };
  // Every case opens its own connection, and the server must close it without sending any reply
  // frame.
  start_server();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_to(socket_path_);
    ASSERT_GE(fd, 0);
    send_raw(fd, c.bytes);
    std::vector<std::uint8_t> reply;
    // receive_frame returning false means the server closed the stream instead of answering.
    EXPECT_FALSE(wire::receive_frame(fd, reply)) << "answered with " << reply.size() << " bytes";
    ::close(fd);
  }
  // The server goes on serving, and ends cleanly.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID(u"Omnirig.OmnirigX", &clsid), S_OK);
  IDispatch* engine = nullptr;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &engine), S_OK);
  const char16_t* names[] = {u"Rig1"};
  DISPID id = 0;
  EXPECT_EQ(engine->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
  engine->Release();
  CoUninitialize();
  // The quit command must be acknowledged, and the process must exit with status 0, so no
  // malformed request left it stuck or crashed.
  EXPECT_EQ(server().command("quit"), "ok");
  int status = server().wait_for_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A peer on a registered socket that answers with whatever the case says.
class BadPeer : public testing::RigServerTest {
 protected:
  // Binds and listens on the fixture's socket, registers "Bad.Peer" with no start command, and
  // accepts exactly one connection on a thread that runs answer on it.
  void serve(std::function<void(int fd)> answer) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path_.c_str());
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_, 1), 0);
    write_registration({"Bad.Peer", IID_IDispatch, socket_path_.string(), {}});
    // answer is captured by value, while the case data it refers to must outlive the thread, which
    // is joined before the next case.
    thread_ = std::thread([this, answer] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd >= 0) {
        answer(fd);
        ::close(fd);
      }
    });
  }
  // The thread is joined before the listener is closed, so accept never runs on a closed
  // descriptor.
  void TearDown() override {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    RigServerTest::TearDown();
  }
  int listener_ = -1;
  std::thread thread_;
};

// Reads the create request whatever it holds and answers S_OK followed by the u32 value 1, which
// the client takes as a successful creation.
void answer_create(int fd) {
  std::vector<std::uint8_t> request;
  ASSERT_TRUE(wire::receive_frame(fd, request));
  wire::Writer reply;
  reply.i32(S_OK);
  reply.u32(1);
  ASSERT_TRUE(wire::send_frame(fd, reply.bytes()));
}

// Each peer answers the create and then breaks on the first Invoke. That Invoke fails with the
// case's code, and every later call on the same object must fail with RPC_E_DISCONNECTED without
// reaching the peer.
TEST_F(BadPeer, MalformedRepliesFailTheCallAndTheConnection) {
  struct Case {
    const char* name;
    std::function<void(int)> after_create;
    HRESULT result;
  };
  const std::vector<Case> cases = {
      {"closes without a reply", [](int) {}, RPC_S_SERVER_UNAVAILABLE},
      {"announces an oversized frame",
       [](int fd) {
         std::vector<std::uint8_t> request;
         wire::receive_frame(fd, request);
         send_raw(fd, {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0});
       },
       RPC_S_SERVER_UNAVAILABLE},
      {"sends half a frame and closes",
       [](int fd) {
         std::vector<std::uint8_t> request;
         wire::receive_frame(fd, request);
         send_raw(fd, {12, 0, 0, 0, 0, 0});
       },
       RPC_S_SERVER_UNAVAILABLE},
      {"answers a kind it may not",
       [](int fd) {
         std::vector<std::uint8_t> request;
         wire::receive_frame(fd, request);
         wire::Writer reply;
         reply.i32(S_OK);
         // The reply is framed correctly but carries a kind the layer refuses, so the failure is a
         // bad packet rather than a lost server.
         reply.u16(12);  // VT_VARIANT
         reply.u32(0);
         wire::send_frame(fd, reply.bytes());
       },
       RPC_E_INVALID_DATAPACKET},
      {"claims a text longer than its frame",
       [](int fd) {
         std::vector<std::uint8_t> request;
         wire::receive_frame(fd, request);
         wire::Writer reply;
         reply.i32(S_OK);
         reply.u16(VT_BSTR);
         // The reply claims a text of 1000 units while its frame ends right after the count.
         reply.u32(1000);
         wire::send_frame(fd, reply.bytes());
       },
       RPC_E_INVALID_DATAPACKET},
  };
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Before each case the previous peer thread is joined, its listener closed and the socket file
    // unlinked, so the new bind succeeds.
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    ::unlink(socket_path_.c_str());
    serve([&](int fd) {
      answer_create(fd);
      c.after_create(fd);
    });
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(u"Bad.Peer", &clsid), S_OK);
    IDispatch* object = nullptr;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &object), S_OK);
    VARIANT result;
    VariantInit(&result);
    DISPPARAMS none;
    EXPECT_EQ(object->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result, nullptr,
                             nullptr),
              c.result);
    // A failed call leaves result untouched at VT_EMPTY, so there is nothing for the caller to
    // clear.
    EXPECT_EQ(result.vt, VT_EMPTY);
    EXPECT_EQ(object->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result, nullptr,
                             nullptr),
              RPC_E_DISCONNECTED);
    object->Release();
  }
  CoUninitialize();
}

TEST_F(BadPeer, NothingIsSentAfterAReplyThatDoesNotParse) {
  // A reply that hands out an object and then breaks off: the object must
  // not be released over a stream that is out of step, nor any other
  // request sent on it. The peer answers whatever still comes, so that a
  // client that does send waits for nothing.
  struct Case {
    const char* name;
    HRESULT hr;
  };
  const Case cases[] = {{"ends after the value", S_OK}, {"exception block cut short", DISP_E_EXCEPTION}};
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    ::unlink(socket_path_.c_str());
    // Records the first byte of each request that arrives after the broken reply, or 0 for an
    // empty one. Any entry means the client kept sending on a stream that was out of step.
    std::vector<std::uint8_t> late_ops;
    serve([&](int fd) {
      answer_create(fd);
      std::vector<std::uint8_t> request;
      if (!wire::receive_frame(fd, request)) return;
      wire::Writer reply;
      reply.i32(c.hr);
      reply.u16(VT_DISPATCH);
      // The reply hands out object 7. In the S_OK case it ends there; in the DISP_E_EXCEPTION case
      // the exception block that should follow is missing.
      reply.u32(7);
      wire::send_frame(fd, reply.bytes());
      while (wire::receive_frame(fd, request)) {
        late_ops.push_back(request.empty() ? 0 : request[0]);
        wire::Writer answer;
        answer.i32(S_OK);
        wire::send_frame(fd, answer.bytes());
      }
    });
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(u"Bad.Peer", &clsid), S_OK);
    IDispatch* object = nullptr;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &object), S_OK);
    VARIANT result;
    VariantInit(&result);
    DISPPARAMS none;
    EXCEPINFO info;
    EXPECT_EQ(object->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result, &info,
                             nullptr),
              RPC_E_INVALID_DATAPACKET);
    EXPECT_EQ(result.vt, VT_EMPTY);
    // The release must not send anything, so late_ops stays empty.
    object->Release();
    // The join waits until the peer's receive loop sees the stream end, so late_ops is complete
    // before it is checked.
    thread_.join();
    EXPECT_EQ(late_ops, std::vector<std::uint8_t>{});
  }
  CoUninitialize();
}

TEST_F(BadPeer, RequestsTheLayerCannotMarshalAreRefusedLocally) {
  // The peer answers every name lookup with one DISPID, 5, and every other request with a bare
  // S_OK.
  serve([](int fd) {
    answer_create(fd);
    std::vector<std::uint8_t> request;
    while (wire::receive_frame(fd, request)) {
      // Names are found as DISPID 5; nothing else is answered in full.
      wire::Writer reply;
      reply.i32(S_OK);
      if (!request.empty() && request[0] == static_cast<std::uint8_t>(wire::Op::GetIds)) {
        reply.u32(1);
        reply.i32(5);
      }
      wire::send_frame(fd, reply.bytes());
    }
  });
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID(u"Bad.Peer", &clsid), S_OK);
  IDispatch* object = nullptr;
  // Only local-server creation is offered, so an in-process request finds no class.
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object),
            REGDB_E_CLASSNOTREG);
  // Asking for IID_NULL is refused, and only IID_IDispatch is accepted.
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_NULL, &object), E_NOINTERFACE);
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &object), S_OK);

  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_DISPATCH;
  arg.dispatch = object;
  DISPID named = DISPID_PROPERTYPUT;
  // An object cannot be sent as an argument. The call fails locally, and puArgErr is set to 0, the
  // index of the offending argument, overwriting the 99 placed there to show it was written.
  DISPPARAMS params{&arg, &named, 1, 1};
  std::uint32_t bad_arg = 99;
  EXPECT_EQ(object->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr,
                           &bad_arg),
            DISP_E_BADVARTYPE);
  EXPECT_EQ(bad_arg, 0u);
  // A riid other than IID_NULL is refused, as the dispatch rules require.
  EXPECT_EQ(object->Invoke(1, IID_IDispatch, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &params, nullptr,
                           nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);
  // One name over kMaxText units is refused before anything is sent.
  std::u16string long_name(wire::kMaxText + 1, u'x');
  const char16_t* names[] = {long_name.c_str()};
  DISPID id = 0;
  EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), E_INVALIDARG);

  // Each item within its bound, the whole beyond one message: refused
  // before anything is sent, and the connection goes on.
  std::u16string longest(wire::kMaxText, u'x');
  std::vector<const char16_t*> many(wire::kMaxItems, longest.c_str());
  std::vector<DISPID> ids(wire::kMaxItems);
  EXPECT_EQ(object->GetIDsOfNames(IID_NULL, many.data(), wire::kMaxItems, LOCALE_USER_DEFAULT, ids.data()),
            E_INVALIDARG);
  std::vector<VARIANT> texts(wire::kMaxItems);
  for (auto& text : texts) {
    text.vt = VT_BSTR;
    // Each BSTR is exactly kMaxText units long, so only the total size exceeds one message.
    text.bstr = SysAllocStringLen(longest.data(), wire::kMaxText);
  }
  DISPPARAMS big{texts.data(), nullptr, wire::kMaxItems, 0};
  EXPECT_EQ(
      object->Invoke(5, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &big, nullptr, nullptr, nullptr),
      E_INVALIDARG);
  // VariantClear frees each BSTR allocated above.
  for (auto& text : texts) VariantClear(&text);
  // After the local refusals the connection still works: a plain lookup reaches the peer and
  // returns its DISPID 5.
  const char16_t* one[] = {u"FreqA"};
  EXPECT_EQ(object->GetIDsOfNames(IID_NULL, one, 1, LOCALE_USER_DEFAULT, &id), S_OK);
  EXPECT_EQ(id, 5);
  object->Release();
  CoUninitialize();
}

}  // namespace
}  // namespace tunelink::automation
