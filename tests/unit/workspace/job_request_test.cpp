// The one way into a job: requests the window and the command line make,
// and what each becomes. No port is opened here; a refused request leaves
// no working copy behind.
#include "workspace/job_request.h"
#include "workspace/working_copy.h"
#include "workspace_fixture.h"

#include <gtest/gtest.h>

namespace quorben::workspace {
namespace {

namespace fs = std::filesystem;
using quorben::test::read_file;
using quorben::test::write_file;
using test::InWorkDir;
using Bytes = std::vector<std::uint8_t>;

const fs::path kRun = "dl_temp/run";

class JobRequests : public InWorkDir {
protected:
    void SetUp() override {
        InWorkDir::SetUp();
        write_file("bin/boot.bin", image(0x02, 0x20, 0x1800, 0x11)); // ends in the sector at 0x1000
        write_file("bin/app.bin", image(0x02, 0x20, 0x3000, 0x22));
        write_file("other/app.bin", image(0x02, 0x20, 0x3000, 0x33));
    }
    // Builds a request that is complete apart from its rows, so a test changes only the field it
    // is about. Flash settings are left at their defaults.
    static JobRequest request(std::vector<ImageRow> rows, JobKind kind = JobKind::Download) {
        JobRequest r;
        r.chip = "ZAN7100";
        r.page = "spi";
        r.num = 1;
        r.port = "/dev/null"; // a character device: a port by its kind; nothing opens it here
        r.baud = 115200;
        r.kind = kind;
        r.rows = std::move(rows);
        r.list_name = "the image list of SPIDownload";
        return r;
    }
};

TEST_F(JobRequests, RefusalsSayWhyInTheOperatorsWordsAndNameTheFiles) {
    struct Case {
        const char* what;
        JobRequest request;
        RefusalReason reason;
        // Only a part of the refusal is compared, so a case can stop where the wording no longer
        // matters.
        std::string text; // the whole refusal on one line must hold this
    };
    // The next four requests have a good image row and one broken field each, so the refusal can
    // only come from that field.
    JobRequest no_port = request({{true, "bin/app.bin", "0x10000"}});
    no_port.port = "";
    JobRequest no_rate = request({{true, "bin/app.bin", "0x10000"}});
    no_rate.baud = 0;
    JobRequest no_device = request({{true, "bin/app.bin", "0x10000"}});
    no_device.port = "/dev/quorben-none";
    JobRequest bad_page = request({{true, "bin/app.bin", "0x10000"}});
    bad_page.page = "../spi";
    // In the overlap case the boot image is 0x1800 = 6144 bytes long, from 0x0 up to but not
    // including 0x1800. It therefore reaches into the sector that starts at 0x1000, where the app
    // begins. The message names the lower image first although its row comes second.
    const Case cases[] = {
        {"every row unticked", request({{false, "bin/app.bin", "0x10000"}, {false, "bin/boot.bin", "0"}}),
         RefusalReason::NoImage, "9-no image selected: no row of the image list of SPIDownload is ticked"},
        {"no rows at all", request({}), RefusalReason::NoImage, "9-no image selected"},
        {"a ticked row whose file is missing",
         request({{true, "bin/app.bin", "0x10000"}, {true, "bin/gone.bin", "0x20000"}}), RefusalReason::ImageList,
         "9-image list fail: row 2: image 'bin/gone.bin': no such file"},
        {"two images in one sector", request({{true, "bin/app.bin", "0x1000"}, {true, "bin/boot.bin", "0"}}),
         RefusalReason::Overlap,
         "16-bin file overlap: 'bin/boot.bin' (at 0x0, 6144 bytes, to 0x1800) and 'bin/app.bin' (at 0x1000) share "
         "the flash sector at 0x1000"},
        {"no port", no_port, RefusalReason::Port, "1-serial port fail: no port chosen"},
        {"no rate", no_rate, RefusalReason::Port, "1-serial port fail: no baud rate chosen"},
        {"no such device", no_device, RefusalReason::Port, "1-serial port fail: no port /dev/quorben-none"},
        {"a page that is no folder name", bad_page, RefusalReason::WorkingFolder, "10-working folder fail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const JobDecision d = make_port_job(c.request, kRun);
        EXPECT_FALSE(d.ok());
        ASSERT_TRUE(d.refusal);
        EXPECT_EQ(d.refusal->reason, c.reason);
        EXPECT_NE(d.refusal->text().find(c.text), std::string::npos) << d.refusal->text();
        // The run folder must not exist after any case, so each refusal has to fall before the
        // first copy is made.
        EXPECT_FALSE(fs::exists(kRun)) << "a refused request makes no copies";
    }
}

// The list's own colours before START: the rows START would refuse, each naming the other file.
TEST_F(JobRequests, OverlappingRowsAreFoundAsTheListIsEdited) {
    struct Case {
        const char* what;
        std::vector<ImageRow> rows;
        // A pair is expected from both sides, so each of the two rows can be marked. The lower
        // offset comes first: row 2 at 0x0, then row 0 at 0x1000. Indexes refer to the full list,
        // including the blank row 1.
        std::vector<std::pair<std::size_t, std::size_t>> overlapping; // row, other row
    };
    const Case cases[] = {
        {"one sector shared",
         {{true, "bin/app.bin", "0x1000"}, {false, "", ""}, {true, "bin/boot.bin", "0"}},
         {{2, 0}, {0, 2}}},
        {"the next sector free", {{true, "bin/app.bin", "0x2000"}, {true, "bin/boot.bin", "0"}}, {}},
        {"an unticked row overlaps nothing", {{false, "bin/app.bin", "0x1000"}, {true, "bin/boot.bin", "0"}}, {}},
        {"a list that does not check out", {{true, "bin/app.bin", "0x1000"}, {true, "bin/boot.bin", "zero"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<RowOverlap> found = overlapping_rows(c.rows);
        ASSERT_EQ(found.size(), c.overlapping.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].row, c.overlapping[i].first);
            EXPECT_EQ(found[i].other, c.overlapping[i].second);
            // The text of a row names the file it collides with, not its own.
            EXPECT_NE(found[i].text.find(c.rows[found[i].other].path), std::string::npos) << found[i].text;
        }
    }
    // The same words START's refusal uses.
    const auto found = overlapping_rows({{true, "bin/app.bin", "0x1000"}, {true, "bin/boot.bin", "0"}});
    // The first entry is used below, so an empty result has to end the test here.
    ASSERT_FALSE(found.empty());
    // This check takes no run folder: it judges the images alone, without making copies.
    const JobDecision d = check_job_images(request({{true, "bin/app.bin", "0x1000"}, {true, "bin/boot.bin", "0"}}));
    ASSERT_TRUE(d.refusal);
    EXPECT_NE(d.refusal->text().find(found[0].text), std::string::npos);
}

TEST_F(JobRequests, AnEraseNeedsNoImageAndADownloadGetsItsCopies) {
    const JobDecision erase = make_port_job(request({}, JobKind::Erase), kRun);
    // The streamed text is evaluated only if the assertion fails, so the refusal is not
    // dereferenced on success, when there is none.
    ASSERT_TRUE(erase.ok()) << erase.refusal->text();
    EXPECT_EQ(erase.job->kind, JobKind::Erase);
    EXPECT_TRUE(erase.job->list.empty());

    // The sector after the boot loader's last one is free.
    const JobDecision d = make_port_job(request({{true, "bin/app.bin", "0x2000"}, {true, "bin/boot.bin", "0"}}), kRun);
    // The boot image ends at 0x1800, inside the sector from 0x1000 to 0x1FFF, so 0x2000 is the
    // first offset the app may use.
    ASSERT_TRUE(d.ok()) << d.refusal->text();
    ASSERT_EQ(d.job->list.size(), 2u);
    // The list is in offset order, not row order: the boot image moves to the front and the app is
    // at index 1.
    EXPECT_EQ(d.job->list[0].offset, 0u);
    EXPECT_EQ(read_file(d.job->list[1].path), read_file("bin/app.bin"));
    EXPECT_EQ(d.job->port, "/dev/null");
    EXPECT_EQ(d.job->baud, 115200u);
    // With default settings the job is marked to leave the image bytes as they are, which is why
    // the copy above equals its source.
    EXPECT_TRUE(d.job->not_chg_bin);
}

// Two pages of one process, each at its port 1, with two different images of
// one file name: each job downloads its own page's bytes, however the starts
// interleave.
TEST_F(JobRequests, EachPageAndPortHasAWorkingFolderOfItsOwn) {
    // The three jobs share file name and offset. The second differs from this one in page, the
    // third in port number, and both of those use the other app.bin.
    const JobDecision spi = make_port_job(request({{true, "bin/app.bin", "0x10000"}}), kRun);
    ASSERT_TRUE(spi.ok());
    JobRequest hspi_request = request({{true, "other/app.bin", "0x10000"}});
    hspi_request.page = "hspi";
    const JobDecision hspi = make_port_job(hspi_request, kRun);
    ASSERT_TRUE(hspi.ok());
    JobRequest port2_request = request({{true, "other/app.bin", "0x10000"}});
    port2_request.num = 2;
    const JobDecision port2 = make_port_job(port2_request, kRun);
    ASSERT_TRUE(port2.ok());

    // The copies are read only after the third job was prepared. With a shared folder, the first
    // path would by now hold the other page's bytes.
    EXPECT_EQ(read_file(spi.job->list[0].path), read_file("bin/app.bin")) << spi.job->list[0].path;
    EXPECT_EQ(read_file(hspi.job->list[0].path), read_file("other/app.bin"));
    EXPECT_EQ(read_file(port2.job->list[0].path), read_file("other/app.bin"));
    // Page and number both appear in the path, which is what keeps the folders apart.
    EXPECT_EQ(working_folders(kRun, "spi", 1).copies, kRun / "spi/bin_tmp/downloadPanel1");
    EXPECT_EQ(working_folders(kRun, "hspi", 1).patched, kRun / "hspi/_temp_by_dltool/downloadPanel1");
}

TEST_F(JobRequests, APortHeldOnAnotherPageIsRefusedAndARefusalReleasesItsClaim) {
    PortClaims claims;
    // The decision is dropped at the end of this statement, yet the port stays taken: the claim
    // lives in the PortClaims object, not in the job.
    ASSERT_TRUE(make_port_job(request({{true, "bin/app.bin", "0x10000"}}), kRun, &claims).ok());
    JobRequest hspi = request({{true, "bin/app.bin", "0x10000"}});
    hspi.page = "hspi";
    // The same device is asked for from a different page. The refusal names the holder by page and
    // panel, so the operator knows where to look.
    const JobDecision taken = make_port_job(hspi, kRun, &claims);
    ASSERT_TRUE(taken.refusal);
    EXPECT_EQ(taken.refusal->reason, RefusalReason::PortTaken);
    EXPECT_EQ(taken.refusal->text(), "1-serial port fail: /dev/null is used by DownloadPanel 1 of SPIDownload");

    // Claimed, then the copies find no folder: the refusal says so without the
    // folder's inner path, and the claim does not outlive it.
    hspi.port = "/dev/zero";
    // A regular file now stands where the run folder should be, so no folder can be created below
    // it. The port differs from the first one, so its claim succeeds and the failure comes
    // afterwards.
    write_file("dl_temp/other-run", Bytes{1});
    const JobDecision no_folder = make_port_job(hspi, "dl_temp/other-run", &claims);
    ASSERT_TRUE(no_folder.refusal);
    EXPECT_EQ(no_folder.refusal->reason, RefusalReason::WorkingFolder);
    EXPECT_EQ(no_folder.refusal->text().rfind("10-working folder fail: no working copy below the working folder '", 0),
              0u)
        << no_folder.refusal->text();
    // The text must start with the fixed words and may not show the folder's path.
    EXPECT_EQ(no_folder.refusal->text().find("dl_temp"), std::string::npos) << no_folder.refusal->text();
    // A false result means that nobody else holds the port. The claim is made for a third page and
    // number, so it would meet any claim the refused request had left.
    EXPECT_FALSE(claims.claim({"multi", 7}, "/dev/zero")) << "the refused request still holds /dev/zero";
}

} // namespace
} // namespace quorben::workspace
