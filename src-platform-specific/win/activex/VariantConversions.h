#pragma once

#include <windows.h>
#include <oleauto.h>

#include <juce_core/juce_core.h>

/*  The two value conversions between COM Automation values (VARIANT) and the library's script values.

    A dynamic object goes to script as a new IDispatchWrappingDynamicObject; a page object comes to
    the plug-in as a new DynamicObjectWrappingIDispatch. Both run on the caller's thread.
*/

/** Fills a VARIANT that the caller then owns (and clears). Any previous content is overwritten, not
    cleared. A string the system cannot allocate gives VT_EMPTY.
*/
void variantFromVar (const juce::var& value, VARIANT& out);

/** The script value of a VARIANT, which stays its owner's. A by-reference VARIANT is read through its
    pointer, a reference to a VARIANT (VT_BYREF | VT_VARIANT: VBScript passes every variable so) through
    to the VARIANT it names; a null reference, a reference to a VARIANT reference and any array give void.
*/
juce::var varFromVariant (const VARIANT& value);

/** Frees the texts a failed Invoke may have written into its exception record, and empties it. */
void clearExceptionInfo (EXCEPINFO& exception) noexcept;
