#include "cli/job_command.h"

#include <cstdio>
#include <filesystem>

#include "cli/terminal_text.h"
#include "engine/shown_text.h"
#include "engine/system_file.h"

namespace {

int refuse(const std::string& why) {
    std::fprintf(stderr, "%s\n", forTerminal("vornaflash: " + why).c_str());
    return kExitUnusable;
}

// JSON holds text: a name or path that is not UTF-8, or holds control characters,
// would come back as another one.
bool plainText(const std::string& bytes) { return shown::utf8(bytes) == bytes; }

std::string firstNonText(const Job& job, const std::string& imageFile) {
    if (!plainText(job.name)) return "the job's name";
    if (!plainText(imageFile)) return "the image's file name";
    for (const JobSlot& slot : job.slots) {
        if (!plainText(slot.name)) return "a slot's name";
    }
    return "";
}

// The image as the station finds it: an absolute path as it is, a relative one from
// the job file's folder, both with their links and ".." resolved.
std::string imageFromJob(const std::string& jobPath, const std::string& imageFile) {
    namespace fs = std::filesystem;
    if (fs::u8path(imageFile).is_absolute()) return imageFile;
    std::error_code failed;
    const fs::path image = fs::weakly_canonical(fs::absolute(fs::u8path(imageFile)), failed);
    if (failed) return imageFile;
    const fs::path folder = fs::weakly_canonical(fs::absolute(fs::u8path(jobPath)), failed).parent_path();
    const fs::path relative = failed ? fs::path() : image.lexically_relative(folder);
    return relative.empty() ? image.u8string() : relative.u8string();
}

bool writeNew(const std::string& path, const std::string& text, std::string& error) {
    system_file::Output file;
    if (!file.create(path, true)) {
        const std::uint32_t code = system_file::lastError();
        error = system_file::Output::existed(code) ? path + " exists: a job is never written over; name a new file"
                                                   : "cannot create " + path + ": " + system_file::describeError(code);
        return false;
    }
    if (file.write(text.data(), text.size()) && file.flush() && file.close()) return true;
    error = "cannot write " + path + ": " + system_file::describeError(system_file::lastError());
    file.close();
    system_file::remove(path);
    return false;
}

}  // namespace

int createJob(JobRequest request, const std::string& library) {
    Job& job = request.job;
    if (const std::string what = firstNonText(job, request.target.file); !what.empty()) {
        return refuse(what + " is not plain UTF-8 text, which a job file keeps; nothing was written");
    }
    if (system_file::kindOf(request.jobPath) != system_file::PathKind::Missing) {
        return refuse(request.jobPath + " exists: a job is never written over; name a new file");
    }
    TerminalProgrammer checker(library);
    if (const int status = checker.takeImage(request.target); status != kExitSuccess) return status;
    job.image = imageFromJob(request.jobPath, request.target.file);
    job.imageBytes = request.target.image->bytes.size();
    job.imageSha256 = request.target.image->sha256;
    job.format = request.target.format;
    job.offset = request.target.offset;
    job.force = request.target.force;
    job.quadEnable = request.target.quadEnable;
    std::string error;
    if (!writeNew(request.jobPath, jobText(job), error)) return refuse(error);
    std::printf("%s\n", forTerminal("Job " + request.jobPath + ": " + job.image + ", " +
                                    std::to_string(job.imageBytes) + " bytes, SHA-256 " + job.imageSha256 + ", " +
                                    (job.fast ? "fast" : "plain") + " writing")
                            .c_str());
    return kExitSuccess;
}
