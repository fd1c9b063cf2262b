#include "engine/outcomes.h"

namespace {

struct Named {
    std::uint32_t status;
    const char* text;
};

const Named kOutcomeTexts[] = {
    {kStatusNoImage, "no image is loaded"},
    {kStatusVerifyMismatch, "the flash differs from the image"},
    {kStatusNoImageBuffer, "no memory for the image buffer"},
    {kStatusStopped, "stopped on request"},
    {kStatusProtected, "the flash is write-protected where the image goes"},
    {kStatusBadImage, "the image file was refused"},
    {kStatusNoAnswer, "the flash does not answer"},
    {kStatusUnknownPart, "the flash is a part this tool does not know"},
    {kStatusFlashError, "the flash reported a failed program or erase"},
    {kStatusImageTooLarge, "the image does not fit into the module's flash"},
    {kStatusJournal, "the bytes to keep could not be saved or written back"},
    {kStatusPartDiffers, "the flash is another part than the one forced"},
    {kStatusStillBusy, "the flash stayed busy"},
    {kStatusWouldNotBoot, "the FPGA would not configure from what the run writes"},
    {kStatusPartNotTaken, "the flash is a part the job does not take"},
    {kStatusPartDisagrees, "the flash's own description differs from the table"},
    {kStatusEraseTest, "the flash's erase did not cover what its description says"},
    {kStatusProtectBitSet, "a block-protect bit is set on a part known only by its SFDP"},
    {kStatusLargeSectors, "the flash's sectors are larger than the 64 KiB this tool erases"},
};

struct StepFacts {
    RunStep step;
    const char* name;
    bool writesFlash;
};

const StepFacts kSteps[] = {
    {RunStep::Open, "open", false},
    {RunStep::ProtectionCheck, "protection check", false},
    {RunStep::FlashIdentification, "flash identification", false},
    {RunStep::SizeCheck, "size check", false},
    {RunStep::BootCheck, "boot check", false},
    {RunStep::CheckOfKeptBytes, "check of an earlier run's kept bytes", false},
    {RunStep::WriteBackOfKeptBytes, "write-back of kept bytes", true},
    {RunStep::ReadOfKeptBytes, "read of the bytes to keep", false},
    {RunStep::JournalOfKeptBytes, "journal of the bytes to keep", false},
    {RunStep::EraseTest, "erase test", true},
    {RunStep::Erase, "erase", true},
    {RunStep::Program, "program", true},
    {RunStep::Write, "write", true},
    {RunStep::ReadBack, "read-back", false},
};

const StepFacts& factsOf(RunStep step) {
    for (const StepFacts& facts : kSteps) {
        if (facts.step == step) return facts;
    }
    return kSteps[0];
}

}  // namespace

const char* stepName(RunStep step) { return factsOf(step).name; }

bool stepWritesFlash(RunStep step) { return factsOf(step).writesFlash; }

wxString describeOutcome(std::uint32_t status) {
    for (const Named& named : kOutcomeTexts) {
        if (named.status == status) return named.text;
    }
    return describeStatus(status);
}
