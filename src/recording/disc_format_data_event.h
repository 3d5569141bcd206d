// CDiscFormatDataEvent: receives a data writer's progress events and passes the writing and
// finalising ones on to the progress page as percentages.
#pragma once
#include "recording/disc_recording.h"

#include <memory>

class CDiscFormatDataEvent final : public disc::IDataWriterEvents {
public:
    CDiscFormatDataEvent() = default;
    // Disconnects from the writer it is connected to.
    ~CDiscFormatDataEvent();
    CDiscFormatDataEvent(const CDiscFormatDataEvent&) = delete;
    CDiscFormatDataEvent& operator=(const CDiscFormatDataEvent&) = delete;

    // Connects to the writer's progress events; true when connected. Once per object.
    bool Connect(const std::shared_ptr<disc::IDataWriter>& writer);

    // Only ActionWritingData and ActionFinalization send ReportPercent (elapsed, remaining,
    // total). A failed read of the arguments is traced and goes no further.
    void Update(disc::IDataWriter* sender, disc::IWriteEventArgs* progress) override;

private:
    std::shared_ptr<disc::IDataWriter> source;
    DWORD cookie = 0;
};
