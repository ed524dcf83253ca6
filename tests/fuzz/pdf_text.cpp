// A PDF file: its text through Poppler, then cut into passages as the importer does.
#include "ScratchFile.h"

#include "documents/PdfText.h"
#include "documents/TextChunker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const ScratchFile file("document.pdf");
    file.write(data, size);
    if (const auto pdf = extractText(QString::fromStdString(file.path().string())))
        chunkText(pdf->text, 200, 30);
    return 0;
}
