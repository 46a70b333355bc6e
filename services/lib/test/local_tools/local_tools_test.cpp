// The local conversion tools against the real programs: pdftotext,
// pdfinfo, pdftoppm and tesseract with Debian's English model, each inside
// the real bubblewrap, on a PDF the test writes and the page pdftoppm
// renders from it; the tool lookup and its refusals; the text helpers.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "installed_bwrap.hpp"
#include "local_tools/local_ocr.hpp"
#include "local_tools/local_ocr_tools.hpp"
#include "local_tools/local_pdf.hpp"
#include "local_tools/local_tool_error.hpp"
#include "local_tools/sandbox_launcher.hpp"
#include "proc/process_runner.hpp"
#include "run_awaitable.hpp"
#include "sample_pdf.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace kavro::local_tools {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;

// Shared by the tests below as one page of two lines; its expected text is 48 bytes long, which
// the output limits further down build on.
const std::string kPdf = test::sample_pdf({{"Quarterly harvest report", "Seven barrels of apples"}});
constexpr std::string_view kPdfText = "Quarterly harvest report\nSeven barrels of apples";

using test::installed_bwrap_version;

// Fixes the environment that the tool lookup reads, so settings on the host do not steer the
// tests. An unset launcher leaves bwrap to the search of PATH, and an unset model folder leaves
// the default one. A test that needs other values puts its own ScopedEnv on top.
class LocalTools : public ::testing::Test {
 protected:
  ScopedEnv floor_{"KAVRO_BWRAP_MIN_VERSION", installed_bwrap_version()};
  ScopedEnv launcher_{"BWRAP_BINARY", std::nullopt};
  ScopedEnv tessdata_{"TESSDATA_PREFIX", std::nullopt};
};

// The stable error code travels in the message field, so comparing messages compares codes.
std::string code_of(const ai::provider::AiError& e) { return e.message; }

// Renders the first page at 150 dpi directly on the host, outside the sandbox, so the OCR tests
// get their input without relying on the code under test.
std::string rendered_page(const stdfs::path& dir, const std::string& pdf) {
  test::write_file(dir / "in.pdf", pdf);
  proc::Command c;
  c.program = "/usr/bin/pdftoppm";
  // With -singlefile pdftoppm adds no page number to the name, so the output is page.png and not
  // page-1.png.
  c.args = {
      "-r", "150", "-f", "1", "-l", "1", "-png", "-singlefile", (dir / "in.pdf").string(), (dir / "page").string()};
  auto out = proc::run(c);
  EXPECT_TRUE(out && out->success());
  return test::read_file(dir / "page.png");
}

TEST_F(LocalTools, PdfTextComesThroughTheSandbox) {
  auto text = test::run(run_local_pdf_text(kPdf, 600s, 1048576));
  ASSERT_TRUE(text) << code_of(text.error());
  EXPECT_EQ(*text, kPdfText);

  struct Case {
    std::string_view name;
    std::string pdf;
    std::size_t max_output;
    std::string code;
    ai::provider::AiErrorKind kind;
  };
  // pdftotext prints the lines, a blank line after the page and a form feed
  // it is told to leave out: the untrimmed text is the lines and two line feeds.
  const std::size_t printed = kPdfText.size() + 2;
  // An empty code marks the case that must succeed, and its kind is not looked at. The limit
  // counts what pdftotext prints before trimming: 48 + 2 = 50 bytes pass and a limit of 49 fails,
  // although the returned text has only 48. Two causes share the code invalid_pdf and differ in
  // kind: input without a PDF header is Invalid, while a file with the header that pdftotext
  // cannot read is Provider.
  const std::vector<Case> cases = {
      {"four bytes", "%PDF", 1048576, "invalid_pdf", ai::provider::AiErrorKind::Invalid},
      {"another format", "\x89PNG\r\n\x1a\n", 1048576, "invalid_pdf", ai::provider::AiErrorKind::Invalid},
      {"a PDF pdftotext cannot read", "%PDF-1.4\nnothing here\n", 1048576, "invalid_pdf",
       ai::provider::AiErrorKind::Provider},
      {"output one byte over", kPdf, printed - 1, "output_too_large", ai::provider::AiErrorKind::Provider},
      {"output exactly at the limit", kPdf, printed, "", ai::provider::AiErrorKind::Provider},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = test::run(run_local_pdf_text(c.pdf, 600s, c.max_output));
    if (c.code.empty()) {
      EXPECT_TRUE(got) << code_of(got.error());
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.code);
    EXPECT_EQ(got.error().kind, c.kind);
  }
}

// Each case spoils only the launcher or its minimum version, and both the PDF and the OCR path
// must then refuse, each with its own code.
TEST_F(LocalTools, APdfSandboxThatCannotStartIsUnavailable) {
  struct Case {
    std::string_view name;
    std::optional<std::string> launcher;
    std::string floor;
  };
  // An unset launcher and an empty one are different: nullopt leads to the search of PATH, while
  // an empty string counts as a setting and is refused without a search.
  const std::vector<Case> cases = {
      {"a floor above the installed launcher", std::nullopt, "99.0.0"},
      {"an empty launcher setting, no search", "", installed_bwrap_version()},
      {"a relative launcher", "bwrap", installed_bwrap_version()},
      {"a launcher that is a folder", "/usr/bin", installed_bwrap_version()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These lie over the fixture's values for one pass of the loop and end with it, so no case
    // sees the settings of the one before.
    ScopedEnv floor("KAVRO_BWRAP_MIN_VERSION", c.floor);
    ScopedEnv launcher("BWRAP_BINARY", c.launcher);
    auto got = test::run(run_local_pdf_text(kPdf, 600s, 1048576));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "local_pdf_unavailable");
    EXPECT_EQ(got.error().kind, ai::provider::AiErrorKind::Provider);
    auto tools = load_local_ocr_tools();
    ASSERT_FALSE(tools);
    EXPECT_EQ(tools.error().message, "local_ocr_unavailable");
  }
}

// The sandbox holds only what it is given: no network, a read-only root, no
// host files beyond the binds, and the child's limits.
TEST_F(LocalTools, ThePdfSandboxIsClosed) {
  auto launcher = find_bwrap_launcher();
  ASSERT_TRUE(launcher);
  auto command = build_pdftotext_command(*launcher, "/usr/bin/pdftotext");
  ASSERT_TRUE(command);
  EXPECT_TRUE(command->env.empty());
  EXPECT_EQ(command->limits.address_space, kSandboxAddressSpace);
  EXPECT_TRUE(command->limits.no_core);
  // The seven last arguments are the separator and the program's own command line. The program is
  // named by its path inside the sandbox, /bin/pdftotext, and reads stdin and writes stdout
  // through the two dashes, so it needs no file from the host.
  const std::vector<std::string> tail(command->args.end() - 7, command->args.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--", "/bin/pdftotext", "-enc", "UTF-8", "-nopgbrk", "-", "-"}));
  EXPECT_NE(std::find(command->args.begin(), command->args.end(), "--unshare-net"), command->args.end());

  // The same sandbox with a shell in place of pdftotext shows what is inside.
  command->args.resize(command->args.size() - 6);
  // Dropping six arguments has kept the "--", so what is appended here is run as the program and
  // not read as an option of bwrap.
  for (const char* a : {"/bin/sh", "-c",
                        "ulimit -v; ulimit -c; test -e /etc/passwd && echo host-files; "
                        "( : > /x ) 2>/dev/null && echo writable-root; echo done"}) {
    command->args.emplace_back(a);
  }
  auto out = proc::run(*command);
  ASSERT_TRUE(out);
  // The shell gives the address space in KiB: 524288 KiB are 512 MiB. The 0 is the core file
  // limit. Neither "host-files" nor "writable-root" appears, and "done" shows that the script ran
  // to its end, so their absence means something.
  EXPECT_EQ(out->out, "524288\n0\ndone\n") << out->err;
  // Building the command already fails for a missing program or for a folder given as launcher,
  // before any process starts.
  EXPECT_FALSE(build_pdftotext_command(*launcher, "/usr/bin/nothing-here"));
  EXPECT_FALSE(build_pdftotext_command("/usr/bin", "/usr/bin/pdftotext"));
}

TEST_F(LocalTools, TesseractReadsTheRenderedPageInTheSandbox) {
  auto tools = load_local_ocr_tools();
  ASSERT_TRUE(tools) << code_of(tools.error());
  EXPECT_EQ(tools->tessdata, stdfs::path("/usr/share/tesseract-ocr/5/tessdata"));
  EXPECT_EQ(tools->pdftoppm, stdfs::path("/usr/bin/pdftoppm"));

  auto work = create_ocr_work_dir();
  ASSERT_TRUE(work);
  struct stat st {};
  ASSERT_EQ(::stat(work->path().c_str(), &st), 0);
  // The folder holds the user's document while OCR runs, so no other user may read or enter it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(work->path().filename().string().starts_with("kavro-ocr-"));

  test::TempDir scratch;
  const auto png = rendered_page(scratch.path(), kPdf);
  ASSERT_TRUE(write_ocr_work_file(work->path(), "page.png", png));
  auto read = test::run(ocr_image_file(600s, *tools, work->path() / "page.png", work->path()));
  ASSERT_TRUE(read) << code_of(read.error());
  // Searched for and not compared whole, since OCR may differ in spacing or line breaks around the
  // words.
  EXPECT_NE(read->find("Quarterly harvest report"), std::string::npos) << *read;
  EXPECT_NE(read->find("Seven barrels of apples"), std::string::npos) << *read;

  // The poppler programs: pdfinfo reads the input, pdftoppm writes through /out.
  ASSERT_TRUE(write_ocr_work_file(work->path(), "in.pdf", kPdf));
  // The flag before the timeout decides whether the tool may write to /out. pdfinfo only prints,
  // so it gets false; the work folder is seen as /in either way.
  auto info = test::run(run_sandboxed_ocr_tool(*tools->pdfinfo, {"/in/in.pdf"}, *tools, work->path(), false, 600s));
  ASSERT_TRUE(info) << code_of(info.error());
  EXPECT_EQ(parse_pdfinfo_pages(*info), 1u);
  // The same program runs twice, first with a writable /out and then without. The second run must
  // fail, which shows that the flag and not the program's arguments gives the right to write.
  auto ppm = test::run(run_sandboxed_ocr_tool(*tools->pdftoppm, {"-r", "50", "-png", "/in/in.pdf", "/out/p"}, *tools,
                                              work->path(), true, 600s));
  ASSERT_TRUE(ppm) << code_of(ppm.error());
  // Without -singlefile the page number is added to the given prefix, so /out/p becomes p-1.png in
  // the host's work folder.
  EXPECT_TRUE(stdfs::exists(work->path() / "p-1.png"));
  auto readonly = test::run(
      run_sandboxed_ocr_tool(*tools->pdftoppm, {"-png", "/in/in.pdf", "/out/q"}, *tools, work->path(), false, 600s));
  ASSERT_FALSE(readonly);
  EXPECT_EQ(readonly.error().message, "local_ocr_failed");

  struct Case {
    std::string_view name;
    stdfs::path image;
    std::chrono::milliseconds timeout;
    std::string code;
  };
  // The second path ends in "..", so it has no usable file name within the work folder and must
  // fail like a bad image. The last uses the page that was read above, so only the 1 ms budget can
  // make it fail.
  const std::vector<Case> cases = {
      {"a file that is no image", work->path() / "in.pdf", 600s, "local_ocr_failed"},
      {"a name that climbs", work->path() / "..", 600s, "local_ocr_failed"},
      {"no time to finish", work->path() / "page.png", 1ms, "local_ocr_timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = test::run(ocr_image_file(c.timeout, *tools, c.image, work->path()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.code);
  }
  // A second write to an existing name must fail and leave the first content alone, which the next
  // check compares byte for byte.
  EXPECT_EQ(write_ocr_work_file(work->path(), "page.png", "again").error().message, "local_ocr_failed");
  EXPECT_EQ(test::read_file(work->path() / "page.png"), png);

  // Copied first, because the work folder is then moved into a local that goes out of scope at
  // once. The end of that object removes the folder, and the check needs the path afterwards.
  const auto kept = work->path();
  { auto gone = std::move(*work); }
  EXPECT_FALSE(stdfs::exists(kept));
}

// One page of `points` square filled by a function shading whose colour
// changes at every pixel, so its rendering does not compress: a few hundred
// bytes of PDF that render to a PNG of tens of MiB.
std::string noise_pdf(int points) {
  // A PostScript calculator function that takes x and y and leaves red, green and blue. It mixes
  // both into one number, keeps copies of it, and takes a sine or cosine of each copy times a
  // large factor. "dup floor sub" keeps the fraction, so 7.25 becomes 0.25 and -0.25 becomes 0.75,
  // which stays within the declared range of 0 to 1.
  const std::string function =
      "{ exch 12989.8 mul exch 78233.1 mul add dup dup sin 43758.5 mul dup floor sub 3 1 roll cos 23421.6 mul dup "
      "floor sub exch 1.7 mul sin 9345.2 mul dup floor sub }";
  const std::string content = "/Sh1 sh";
  const std::string size = std::to_string(points);
  // The order matters: the references count from 1 in this order, so the page's "4 0 R" is the
  // content stream, "5 0 R" the shading and "6 0 R" the function. An object put in between would
  // shift them. The shading's matrix stretches its unit square over the whole page.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + size + " " + size +
          "] /Resources << /Shading << /Sh1 5 0 R >> >> /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /ShadingType 1 /ColorSpace /DeviceRGB /Matrix [" + size + " 0 0 " + size + " 0 0] /Function 6 0 R >>",
      "<< /FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1] /Length " + std::to_string(function.size()) +
          " >>\nstream\n" + function + "\nendstream",
  };
  return test::pdf_of_objects(objects);
}

// A render that grows past the largest page is stopped while it writes into
// the host's work folder, and the OCR sandbox's root is read-only.
TEST_F(LocalTools, TheOcrSandboxCapsWhatItWritesAndKeepsItsRootReadOnly) {
  auto tools = load_local_ocr_tools();
  ASSERT_TRUE(tools) << code_of(tools.error());
  auto work = create_ocr_work_dir();
  ASSERT_TRUE(work);
  // 1000 points at 300 dpi are about 1000 * 300 / 72 = 4167 pixels a side, so roughly 52 million
  // bytes of colour that barely compress.
  ASSERT_TRUE(write_ocr_work_file(work->path(), "in.pdf", noise_pdf(1000)));
  auto rendered = test::run(run_sandboxed_ocr_tool(*tools->pdftoppm,
                                                   {"-r", "300", "-png", "-singlefile", "/in/in.pdf", "/out/page"},
                                                   *tools, work->path(), true, 300s));
  ASSERT_FALSE(rendered) << "the render finished";
  EXPECT_EQ(rendered.error().message, "local_ocr_failed");
  std::error_code ec;
  // If the file is missing, file_size returns the largest value of its type and the check fails,
  // so this also requires that the render had begun to write.
  EXPECT_LE(stdfs::file_size(work->path() / "page.png", ec), kOcrWriteMaxBytes);

  // The same sandbox with a shell in place of the tool shows its bounds.
  auto command = sandboxed_ocr_command(*tools->pdftoppm, {}, *tools, work->path(), true);
  // With no arguments of its own the tool's path comes last, so removing one entry is enough to
  // put the shell in its place. The assertion guards that assumption.
  ASSERT_EQ(command.args.back(), "/bin/pdftoppm");
  command.args.pop_back();
  for (const char* a : {"/bin/sh", "-c",
                        "ulimit -f; ( : > /x ) 2>/dev/null && echo writable-root; ( : > /out/y ) && echo out; "
                        "echo \"threads $OMP_THREAD_LIMIT\"; echo done"}) {
    command.args.emplace_back(a);
  }
  auto out = proc::run(command);
  ASSERT_TRUE(out);
  // The shell reports the file size limit in blocks of 512 bytes, hence the division. "out" shows
  // that the work folder is writable while the missing "writable-root" shows that the root is not.
  EXPECT_EQ(out->out, std::to_string(kOcrWriteMaxBytes / 512) + "\nout\nthreads 1\ndone\n") << out->err;
}

TEST_F(LocalTools, TheToolLookupTakesOnlyWhatItChecked) {
  test::TempDir dir;
  const auto other_model = dir.path() / "other";
  test::write_file(other_model / "eng.traineddata", "not the model");
  const auto link_dir = dir.path() / "links";
  stdfs::create_directories(link_dir);
  stdfs::create_symlink("/usr/bin/tesseract", link_dir / "tesseract");
  stdfs::create_symlink("/usr/bin/bwrap", link_dir / "bwrap");
  test::write_file(dir.path() / "plain-file", "x");

  // A nullopt value unsets the variable. `check` may be null where it is enough that the tools
  // load.
  struct Case {
    std::string_view name;
    std::vector<std::pair<const char*, std::optional<std::string>>> env;
    bool loads;
    std::function<void(const LocalOcrTools&)> check;
  };
  // Some bad settings are passed over and others end the lookup. A wrong or relative model folder
  // falls back to the default, and a missing poppler program is only absent, but a bad launcher,
  // an empty tesseract setting or a library folder that is a file refuses everything. In the PATH
  // case the relative "bin" and the empty entry are skipped, which leaves the link folder and
  // /usr/bin, and both lead to /usr/bin/bwrap.
  const std::vector<Case> cases = {
      {"a model of another digest is passed over",
       {{"TESSDATA_PREFIX", other_model.string()}},
       true,
       [](const LocalOcrTools& t) { EXPECT_EQ(t.tessdata, "/usr/share/tesseract-ocr/5/tessdata"); }},
      {"a relative model folder is passed over", {{"TESSDATA_PREFIX", "tessdata"}}, true, nullptr},
      {"links are taken at their targets",
       {{"TESSERACT_BINARY", (link_dir / "tesseract").string()}, {"BWRAP_BINARY", (link_dir / "bwrap").string()}},
       true,
       [](const LocalOcrTools& t) {
         EXPECT_EQ(t.tesseract, "/usr/bin/tesseract");
         EXPECT_EQ(t.bwrap, "/usr/bin/bwrap");
       }},
      {"the search takes absolute PATH entries only",
       {{"PATH", "bin::" + link_dir.string() + ":/usr/bin"}},
       true,
       [](const LocalOcrTools& t) { EXPECT_EQ(t.bwrap, "/usr/bin/bwrap"); }},
      {"a launcher setting that is not UTF-8 counts as unset", {{"BWRAP_BINARY", "/usr/bin/\xff"}}, true, nullptr},
      {"an empty library folder setting is none",
       {{"OCR_LIBRARY_DIR", ""}},
       true,
       [](const LocalOcrTools& t) { EXPECT_FALSE(t.ocr_library_dir); }},
      {"a poppler program set to a missing file is absent",
       {{"PDFTOPPM_BINARY", (dir.path() / "none").string()}},
       true,
       [](const LocalOcrTools& t) {
         EXPECT_FALSE(t.pdftoppm);
         EXPECT_EQ(t.pdfinfo, stdfs::path("/usr/bin/pdfinfo"));
       }},
      {"a relative launcher is refused", {{"BWRAP_BINARY", "usr/bin/bwrap"}}, false, nullptr},
      {"no PATH to search", {{"PATH", std::nullopt}}, false, nullptr},
      {"an empty tesseract setting is no default", {{"TESSERACT_BINARY", ""}}, false, nullptr},
      {"a library folder that is a file", {{"OCR_LIBRARY_DIR", (dir.path() / "plain-file").string()}}, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the settings of a case in force until its lookup and checks are done; they end
    // together with the pass.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    auto tools = load_local_ocr_tools();
    ASSERT_EQ(tools.has_value(), c.loads) << (tools ? "" : tools.error().message);
    if (!c.loads) {
      EXPECT_EQ(tools.error().message, "local_ocr_unavailable");
    } else if (c.check) {
      c.check(*tools);
    }
  }
}

// Unlike a model with the wrong digest, which is passed over, one that cannot be read stops the
// lookup, even though the default folder has a good model.
TEST_F(LocalTools, AnUnreadableModelEndsTheSearch) {
  // Root ignores file permissions, so the model would be readable and the case could not arise.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  test::TempDir dir;
  test::write_file(dir.path() / "eng.traineddata", "x");
  stdfs::permissions(dir.path() / "eng.traineddata", stdfs::perms::none);
  ScopedEnv prefix("TESSDATA_PREFIX", dir.path().string());
  auto tools = load_local_ocr_tools();
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().message, "local_ocr_unavailable");
}

TEST(LocalToolText, PdfinfoPageCounts) {
  struct Case {
    std::string_view report;
    std::optional<std::uint32_t> pages;
  };
  // A count must start its line and fit 32 bits: 4294967295 is taken and one more is not. A plus
  // sign is allowed, a minus sign is not. Once a count has been read, a second Pages line makes
  // the result empty, whether or not it is a number, while an unreadable line before the first
  // count is passed over, so "many" and then 5 gives 5.
  const std::vector<Case> cases = {
      {"Title: x\nPages:  12\nEncrypted: no\n", 12},
      {"Pages: +3", 3},
      {"Pages: 4\nPages: 5\n", std::nullopt},
      {"Pages: 4\nPages: many\n", std::nullopt},
      {"Pages: many\nPages: 5\n", 5},
      {"Pages: -3\n", std::nullopt},
      {"Pages: +\n", std::nullopt},
      {"Pages: 4294967296\n", std::nullopt},
      {"Pages: 4294967295\n", 4294967295u},
      {"Title: Pages: 3\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    EXPECT_EQ(parse_pdfinfo_pages(c.report), c.pages);
  }
}

TEST(LocalToolText, TextLayersMergeWithoutRepeatingALine) {
  struct Case {
    std::string_view primary, secondary, merged;
  };
  // Lines are compared by a trimmed, lower-cased key, and only lines with a new key are added. In
  // the first case "beta" matches "Beta" and is dropped, "Gamma" is added without its spaces, and
  // "GAMMA" then matches the line just added. Lower-casing does not turn ß into ss, so "STRASSE"
  // counts as new beside "Straße", while "straße" does not.
  const std::vector<Case> cases = {
      {"Alpha\nBeta", "beta\n  Gamma  \nGAMMA", "Alpha\nBeta\nGamma"},
      {"  \n", " scanned words \n", "scanned words"},
      {"text layer\n", "\n\t", "text layer"},
      {"Same\nlines", "same\n LINES ", "Same\nlines"},
      {"Straße", "STRASSE\nstraße", "Straße\nSTRASSE"},
      {"ÄRGER", "ärger", "ÄRGER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secondary);
    EXPECT_EQ(merge_text_layers(c.primary, c.secondary), c.merged);
  }
  // The key handles letters beyond ASCII, here an accented Greek capital, as well as the spaces
  // and the tab around them.
  EXPECT_EQ(normalise_line_key("  ΣΟΦΊΑ \t"), "σοφία");
}

TEST(LocalToolText, TheTimeLeftOfAConversion) {
  // Times are passed in, so the test sets them freely and needs no waiting.
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_EQ(remaining_time(60s, start, start + 20s).value(), 40s);
  // A time before the start takes nothing off and adds nothing: the result is 60 s, not 65 s.
  EXPECT_EQ(remaining_time(60s, start, start - 5s).value(), 60s);
  // The budget is spent at exactly 60 s: nothing left is a timeout, not a remaining time of zero.
  for (auto now : {start + 60s, start + 61s}) {
    auto left = remaining_time(60s, start, now);
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error().message, "local_ocr_timeout");
  }
}

}  // namespace
}  // namespace kavro::local_tools
