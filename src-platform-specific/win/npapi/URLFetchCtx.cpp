/*
 * Each chunk is converted on its own, so the text accumulates in call order.
 */
#include "win/npapi/URLFetchCtx.h"

#include "diagnostics/Log.h"
#include "win/npapi/scripting/NPVariantConversions.h"

void URLFetchCtx::moreData (const void* buffer, size_t length)
{
    HY_SCOPE_TRACE;
    data += textFromDefaultMultibyte (static_cast<const char*> (buffer), length);
}
