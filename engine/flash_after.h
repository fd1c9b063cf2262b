// What the flash holds after a run that failed at a step, in the words each front end
// ends with: the range the run may have left partly erased or written, or that it
// wrote but did not read back, and how to finish the job.
#pragma once

#include <string>

#include "engine/image.h"
#include "engine/outcomes.h"

// How a front end says to run again: "run the command again", and how the written
// image is checked.
struct RunAgain {
    const char* again;
    const char* check;
};

// Empty where the step left the flash as it was.
std::string flashAfterFailure(RunStep step, const Image& image, bool moduleLost, const RunAgain& how);
