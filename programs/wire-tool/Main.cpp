/*  halcyra-wire: makes and reads the frames of the link between the plug-in and a calling runtime,
    for people who write or debug a runtime. It uses the same code as the plug-in (MessageCodec over
    CryptUtils), so what it accepts the plug-in accepts.

    The connection key is a secret: it is read from a file, the environment or the command line,
    checked, used and wiped, and never written anywhere.
*/

#include "protocol/CryptUtils.h"
#include "protocol/MessageCodec.h"
#include "protocol/SecureWipe.h"

#include <cstdio>

#if JUCE_WINDOWS
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#endif

namespace
{
const char* const programName = "halcyra-wire";
const char* const keyEnvironmentVariable = "HALCYRA_WIRE_KEY";

// Exit codes; the --help text lists them.
enum ExitCode
{
    // The values up to 4 are outcomes of the tool itself, and 10 to 18 each name one frame
    // refusal, assigned in exitCodeFor(). Callers can branch on the numbers, so a change here must
    // be made in the help text too.
    exitOk = 0,
    exitUsage = 1,
    exitKey = 2,
    exitInputOutput = 3,
    exitNothingToEncode = 4,
    exitTruncatedHeader = 10,
    exitBadMagicNumber = 11,
    exitBadLength = 12,
    exitLengthMismatch = 13,
    exitTooShort = 14,
    exitMacMismatch = 15,
    exitCipherLength = 16,
    exitPadding = 17,
    exitEmptyPlain = 18
};

// The HELP delimiter is needed: the example line with $(cat key.txt) has a closing parenthesis
// followed by a quote, which would end a raw string that has no delimiter.
const char* const helpText = R"HELP(halcyra-wire - make and read the frames of the plug-in <-> calling runtime link

USAGE
  halcyra-wire encode --side plugin|runtime KEY [--text TEXT | --in FILE] [--hex | --raw] [--out FILE]
  halcyra-wire decode --side plugin|runtime KEY [--frame HEX | --in FILE] [--hex | --raw] [--out FILE]
  halcyra-wire --help

  encode  turns a message text into the frame that goes on the socket.
  decode  turns one whole frame back into its message text, or says exactly why the
          plug-in (or runtime) would refuse it.

SIDE (required)
  --side plugin    the plug-in sends the frame being made / sent the frame being read
  --side runtime   the calling runtime sends the frame being made / sent the frame being read
  Each direction has its own keys, so a frame read with the wrong side fails its MAC check.

KEY (exactly one source; the key is never printed)
  --key-file FILE  a file holding the key text
  (environment)    HALCYRA_WIRE_KEY holding the key text, used when no key option is given
  --key TEXT       the key text itself; avoid it where other users can list your processes
  The key text is the ipcKey the runtime publishes: 72 bytes as hexadecimal digit pairs, separators
  (spaces, colons, line breaks) skipped, e.g. "01 a2 ff ..." (215 characters). It must give
  exactly 72 bytes: plug-in->runtime AES-128 key (16), runtime->plug-in AES-128 key (16),
  plug-in->runtime HMAC-SHA1 key (20), runtime->plug-in HMAC-SHA1 key (20).

INPUT
  encode: --text TEXT, or --in FILE (UTF-8), or standard input (UTF-8). One trailing line break of a
          file or of standard input is dropped.
  decode: --frame HEX, or --in FILE, or standard input. The input is hex text (default, --hex;
          separators skipped as for the key) or the raw frame bytes (--raw).

OUTPUT
  encode: the frame as hex pairs separated by spaces and a line break (default, --hex), or the raw
          frame bytes (--raw); to standard output or --out FILE.
  decode: the message text in UTF-8; on standard output followed by a line break, or exactly the
          text in --out FILE.
  Diagnostics go to standard error.

EXIT CODES
   0  success
   1  usage error (unknown or missing option, bad --side)
   2  key error (no key given, unreadable, a letter that is no hex digit, not exactly 72 bytes)
   3  input or output error (unreadable or unwritable file, hex input with a stray letter or an
      odd number of digits)
   4  nothing to encode (empty text)
  decode refusals, in the order the checks run:
  10  the frame is shorter than its 8-byte header
  11  bad magic number (a frame starts with 2c 9e b4 f2, 0xF2B49E2C little-endian)
  12  bad length: the header announces 0 bytes or 10,485,760 bytes or more
  13  length mismatch: the header's length differs from the number of bytes after the header
  14  the payload is shorter than its 20-byte MAC
  15  MAC mismatch: altered bytes, another key, or the wrong --side
  16  ciphertext length 0 or not a multiple of 16
  17  bad padding (last plain byte 0 or above 16, or the pad bytes differ from it)
  18  the payload holds only padding, no message bytes

THE FORMAT
  frame    = magic 0xF2B49E2C (4 bytes, little-endian) + payload length n (4 bytes, little-endian)
             + n payload bytes, 1 <= n <= 10,485,759
  payload  = AES-128-CBC ciphertext of the padded plain bytes + HMAC-SHA1 of the ciphertext (20 bytes)
             with the sender's keys; pad p = 16 - (length mod 16), p bytes of value p (1..16)
  IV       = the fixed 16 bytes 48 61 6c 63 79 72 61 20 52 50 43 20 49 56 20 31 ("Halcyra RPC IV 1"),
             the same for every message in both directions, never sent
  plain    = Base64 (standard alphabet, "=" padding, no line breaks) of the text's UTF-16LE code units

EXAMPLE
  export HALCYRA_WIRE_KEY="$(cat key.txt)"
  halcyra-wire encode --side runtime --text "OnCallStatusChange [uint:2] [string:c1] [string:]" > frame.hex
  halcyra-wire decode --side runtime --in frame.hex
  halcyra-wire encode --side plugin --key-file key.txt --text "Deactivate" --raw --out frame.bin
  halcyra-wire decode --side plugin --key-file key.txt --raw --in frame.bin; echo "exit $?"
)HELP";

/** A failure that ends the program with a message on standard error and an exit code. */
struct Failure
{
    // main() returns this number as the exit code of the process, so any helper can end the
    // program by throwing.
    int exitCode;
    juce::String message;
};

void writeToStream (FILE* stream, const void* data, size_t size)
{
    // An empty block counts as written, while a short count from fwrite, for instance on a full
    // disk, ends the program with exitInputOutput.
    if (size > 0 && std::fwrite (data, 1, size, stream) != size)
        throw Failure { exitInputOutput, "couldn't write the output" };

    std::fflush (stream);
}

void printError (const juce::String& message)
{
    const auto line = juce::String (programName) + ": " + message + "\n";
    std::fputs (line.toRawUTF8(), stderr);
}

juce::File fileFromArgument (const juce::String& path)
{
    // A relative path is taken from the current directory, and getChildFile leaves an absolute
    // path as it is. A juce::File must not be built from a relative path directly.
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

juce::MemoryBlock readFile (const juce::String& path, const juce::String& what)
{
    const auto file = fileFromArgument (path);
    juce::MemoryBlock data;

    // The word in what does two jobs: it appears in the message, and exactly "key" selects exit
    // code 2 instead of 3. Rewording it at the call in readKey() would change the exit code.
    if (! file.existsAsFile() || ! file.loadFileAsData (data))
        throw Failure { what == "key" ? exitKey : exitInputOutput, "couldn't read the " + what + " file " + path };

    return data;
}

juce::MemoryBlock readStandardInput()
{
#if JUCE_WINDOWS
    // In text mode Windows would fold CR LF pairs and stop at a 0x1a byte, which damages a raw
    // frame.
    _setmode (_fileno (stdin), _O_BINARY);
#endif

    juce::MemoryOutputStream out;
    char buffer[65536];

    for (;;)
    {
        const auto got = std::fread (buffer, 1, sizeof (buffer), stdin);

        // fread returns 0 both at the end of the input and on an error. The ferror check after the
        // loop tells the two apart, so input that breaks off is not taken as complete.
        if (got == 0)
            break;

        out.write (buffer, got);
    }

    if (std::ferror (stdin))
        throw Failure { exitInputOutput, "couldn't read standard input" };

    return out.getMemoryBlock();
}

/** Hex digit pairs with any separators between them, the way the plug-in reads its key text.
    The plug-in's reader would take the letters g-z as digits too; here they are refused so that a
    typing error is not silently turned into other bytes. */
bool decodeHex (const juce::String& text, juce::MemoryBlock& bytes, juce::String& problem)
{
    // The text is checked in full before any byte is stored. Only digits count towards pairs, so
    // "01 a2 ff" has 6 digits and gives 3 bytes, while "0x1f" is refused for its x. Text without
    // digits succeeds with an empty block, which callers must handle.
    int digits = 0;

    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;

        if (juce::CharacterFunctions::getHexDigitValue (c) >= 0)
            ++digits;
        else if (juce::CharacterFunctions::isLetter (c))
            problem = "a letter that is not a hexadecimal digit";

        // The caller must pass an empty problem, since a text left in it from before would make
        // the first character fail here.
        if (problem.isNotEmpty())
            return false;
    }

    // A digit without a partner would mean a lost or extra character somewhere, so "abc" is
    // refused and not cut or padded to whole bytes.
    if (digits % 2 != 0)
    {
        problem = "an odd number of hexadecimal digits";
        return false;
    }

    bytes.loadFromHexString (text);
    return true;
}

juce::String textFromBytes (const juce::MemoryBlock& data)
{
    // The size is passed along because the block's bytes have no terminating zero.
    return juce::String::fromUTF8 (static_cast<const char*> (data.getData()), (int)data.getSize());
}

juce::String withoutOneTrailingLineBreak (const juce::String& text)
{
    // The two-character break is tested first, because it also ends in "\n" and the second test
    // would leave a stray "\r" behind. Just one break goes: "a\n\n" becomes "a\n", so a message
    // can still end with a line break of its own.
    if (text.endsWith ("\r\n"))
        return text.dropLastCharacters (2);

    if (text.endsWith ("\n"))
        return text.dropLastCharacters (1);

    return text;
}

struct Options
{
    juce::String command, side;
    juce::String key, keyFile, text, frame, inFile, outFile;
    // These flags stand for a source, not for one option. keyGiven is set by --key and --key-file,
    // and --in sets textGiven or frameGiven depending on the command. A set flag therefore doesn't
    // prove that the matching string is filled.
    bool keyGiven = false, textGiven = false, frameGiven = false;
    bool raw = false, formatGiven = false;
};

Options parseOptions (const juce::StringArray& args)
{
    Options options;

    if (args.isEmpty())
        throw Failure { exitUsage, "no command given; try --help" };

    // The command has to come first, so "--side plugin encode" fails here with "--side" as the
    // unknown command.
    options.command = args[0];

    if (options.command != "encode" && options.command != "decode")
        throw Failure { exitUsage, "unknown command \"" + options.command + "\"; the commands are encode and decode" };

    for (int i = 1; i < args.size(); ++i)
    {
        const auto& arg = args[i];

        // Taking a value moves i forward, so the loop doesn't read that value as the next option.
        // The value is used as it stands, even when it begins with dashes.
        auto value = [&]() -> juce::String
        {
            if (i + 1 >= args.size())
                throw Failure { exitUsage, arg + " needs a value" };

            return args[++i];
        };

        // Options that exclude each other pass the same flag, so the second one fails whichever it
        // is. "--hex --raw" is refused just like "--raw --raw".
        auto once = [&arg] (bool& given)
        {
            if (given)
                throw Failure { exitUsage, arg + " given twice or together with an option it excludes" };

            given = true;
        };

        if (arg == "--side")
            options.side = value();
        else if (arg == "--key")
        {
            once (options.keyGiven);
            options.key = value();
        }
        else if (arg == "--key-file")
        {
            once (options.keyGiven);
            options.keyFile = value();
        }
        else if (arg == "--text")
        {
            once (options.textGiven);
            options.text = value();
        }
        else if (arg == "--frame")
        {
            once (options.frameGiven);
            options.frame = value();
        }
        else if (arg == "--in")
        {
            // The command is already known to be encode or decode, so --in can count as the text
            // of the one or the frame of the other. That makes --in clash with --text when
            // encoding and with --frame when decoding.
            once (options.command == "encode" ? options.textGiven : options.frameGiven);
            options.inFile = value();
        }
        else if (arg == "--out")
            options.outFile = value();
        else if (arg == "--raw" || arg == "--hex")
        {
            once (options.formatGiven);
            options.raw = arg == "--raw";
        }
        else
            throw Failure { exitUsage, "unknown option \"" + arg + "\"; try --help" };
    }

    // Checked after the loop, so a missing --side and a misspelt value end in the same message.
    if (options.side != "plugin" && options.side != "runtime")
        throw Failure { exitUsage, "--side plugin or --side runtime is required (who sends the frame)" };

    // frameGiven can only come from --frame here, because --in sets textGiven when encoding. The
    // decode check below relies on the same rule the other way round.
    if (options.command == "encode" && options.frameGiven)
        throw Failure { exitUsage, "--frame belongs to decode" };

    if (options.command == "decode" && options.textGiven)
        throw Failure { exitUsage, "--text belongs to encode" };

    return options;
}

/** The 72-byte connection key from the one source given. */
juce::MemoryBlock readKey (const Options& options)
{
    juce::String keyText;

    // The environment is read only when no key option was given. An empty --key-file name still
    // sets keyGiven, so it leads to the empty options.key and the "no key" failure, not to a
    // silent switch to the environment variable.
    if (options.keyFile.isNotEmpty())
    {
        auto data = readFile (options.keyFile, "key");
        keyText = textFromBytes (data);
        // The wipe has to follow the conversion to text, which reads these bytes.
        secureWipe (data.getData(), data.getSize());
    }
    else if (options.keyGiven)
        keyText = options.key;
    else
        keyText = juce::SystemStats::getEnvironmentVariable (keyEnvironmentVariable, {});

    // Empty text would pass decodeHex() as zero bytes, and the user would then be told of a wrong
    // size instead of a missing key.
    if (keyText.trim().isEmpty())
        throw Failure { exitKey, "no key: use --key-file FILE, the environment variable " +
                                     juce::String (keyEnvironmentVariable) + " or --key TEXT" };

    juce::MemoryBlock key;
    juce::String problem;

    if (! decodeHex (keyText, key, problem))
        throw Failure { exitKey, "the key text holds " + problem };

    // decodeHex() only makes sure that the digits pair up. With 143 digits it fails as odd, while
    // 142 digits pass it, give 71 bytes and are refused here.
    if (key.getSize() != (size_t)CryptUtils::keySize)
    {
        const auto size = key.getSize();
        secureWipe (key.getData(), key.getSize());
        throw Failure { exitKey, "the key text gives " + juce::String ((juce::int64)size) +
                                     " bytes; a connection key is exactly 72 bytes" };
    }

    return key;
}

int exitCodeFor (MessageCodec::FrameRefusal why)
{
    using R = MessageCodec::FrameRefusal;

    // There is no default case, so compilers that check enum switches can point out a refusal
    // added later without a code.
    switch (why)
    {
        case R::none:
            return exitOk;
        case R::truncatedHeader:
            return exitTruncatedHeader;
        case R::badMagicNumber:
            return exitBadMagicNumber;
        case R::badLength:
            return exitBadLength;
        case R::lengthMismatch:
            return exitLengthMismatch;
        // This refusal has no code of its own and shares the one for key errors.
        case R::inactive:
            return exitKey;
        case R::tooShort:
            return exitTooShort;
        case R::macMismatch:
            return exitMacMismatch;
        case R::cipherLength:
            return exitCipherLength;
        case R::padding:
            return exitPadding;
        case R::emptyPlain:
            return exitEmptyPlain;
    }

    // Reached only by a value that no case above names. It gives a nonzero code, so it can't be
    // mistaken for success.
    return exitUsage;
}

void writeOutput (const Options& options, const void* data, size_t size)
{
    if (options.outFile.isEmpty())
    {
#if JUCE_WINDOWS
        // Text mode would write each 0x0a byte as 0x0d 0x0a, so a raw frame would no longer match
        // the length in its header.
        _setmode (_fileno (stdout), _O_BINARY);
#endif
        writeToStream (stdout, data, size);
        return;
    }

    const auto file = fileFromArgument (options.outFile);

    // An existing file is replaced as a whole, not appended to.
    if (! file.replaceWithData (data, size))
        throw Failure { exitInputOutput, "couldn't write " + options.outFile };
}

int encode (const Options& options, const CryptUtils& crypt)
{
    juce::String text = options.text;

    // The file name is tested before textGiven because --in sets that flag as well. In the other
    // order, --in would be ignored and the empty options.text encoded. Text from the command line
    // keeps its trailing line break; only a file or standard input loses one.
    if (options.inFile.isNotEmpty())
        text = withoutOneTrailingLineBreak (textFromBytes (readFile (options.inFile, "input")));
    else if (! options.textGiven)
        text = withoutOneTrailingLineBreak (textFromBytes (readStandardInput()));

    const MessageCodec codec (crypt);
    const auto frame = codec.makeFrame (text);

    // An empty frame is how makeFrame() shows that there was no text. It is caught before any
    // output, so no empty file is left as if it were a frame.
    if (frame.getSize() == 0)
        throw Failure { exitNothingToEncode, "nothing to encode: the message text is empty" };

    if (options.raw)
    {
        writeOutput (options, frame.getData(), frame.getSize());
    }
    else
    {
        // A group size of 1 puts a space between bytes, so the output begins "2c 9e b4 f2" and can
        // go straight back into decode.
        const auto hex = juce::String::toHexString (frame.getData(), (int)frame.getSize(), 1) + "\n";
        writeOutput (options, hex.toRawUTF8(), hex.getNumBytesAsUTF8());
    }

    return exitOk;
}

int decode (const Options& options, const CryptUtils& crypt)
{
    juce::MemoryBlock input;

    // frameGiven is also set by --in, so only an empty file name shows that the frame came from
    // --frame itself. All three sources end up in input as bytes and share the steps below.
    if (options.frameGiven && options.inFile.isEmpty())
        input.append (options.frame.toRawUTF8(), options.frame.getNumBytesAsUTF8());
    else if (options.inFile.isNotEmpty())
        input = readFile (options.inFile, "input");
    else
        input = readStandardInput();

    juce::MemoryBlock frame;

    if (options.raw)
    {
        // Raw input is the frame already; hex input has to pass decodeHex() first, and a mistake
        // there is an input error (3), not a frame refusal.
        frame = std::move (input);
    }
    else
    {
        juce::String problem;

        if (! decodeHex (textFromBytes (input), frame, problem))
            throw Failure { exitInputOutput, "the hex input holds " + problem + " (use --raw for a raw frame)" };
    }

    const MessageCodec codec (crypt);
    juce::String text;
    auto why = MessageCodec::FrameRefusal::none;

    if (! codec.readFrame (frame.getData(), frame.getSize(), text, &why))
    {
        // The same number goes into the message and becomes the exit code, so a log line and a
        // script's view of the result agree. The frame's size is added because several refusals
        // depend on length.
        const auto code = exitCodeFor (why);
        throw Failure { code, "frame refused (exit " + juce::String (code) +
                                  "): " + MessageCodec::describeRefusal (why) + " [" +
                                  juce::String ((juce::int64)frame.getSize()) + " bytes]" };
    }

    if (options.outFile.isEmpty())
    {
        // The line break is only for reading on a terminal or in a pipe. The --out branch leaves
        // it off, so the file holds exactly the message.
        const auto line = text + "\n";
        writeOutput (options, line.toRawUTF8(), line.getNumBytesAsUTF8());
    }
    else
    {
        writeOutput (options, text.toRawUTF8(), text.getNumBytesAsUTF8());
    }

    return exitOk;
}

int run (const juce::StringArray& args)
{
    // Help wins wherever it stands, even as the value of another option, and needs neither a
    // command nor a key.
    if (args.contains ("--help") || args.contains ("-h"))
    {
        writeToStream (stdout, helpText, std::strlen (helpText));
        return exitOk;
    }

    // Options are parsed before the key is read, so a usage error ends the program without opening
    // a key file.
    const auto options = parseOptions (args);
    auto key = readKey (options);

    // The key as published is the plug-in's view. The sender's CryptUtils encrypts with its
    // outgoing keys; a reader needs the receiver's view, whose incoming keys are the sender's.
    const bool pluginView = (options.command == "encode") == (options.side == "plugin");
    // "encode --side runtime" compares true with false, so the key is turned round to the
    // runtime's view. "decode --side runtime" compares false with false, so the key is used as
    // published: the plug-in is the receiver there.
    auto viewKey = pluginView ? key : CryptUtils::keyForRuntimeSide (key);
    const CryptUtils crypt ((int)viewKey.getSize(), viewKey.getData());
    // The wipes must follow the construction of crypt, which reads viewKey. Both blocks are wiped
    // because viewKey is a block of its own even when it equals key.
    secureWipe (key.getData(), key.getSize());
    secureWipe (viewKey.getData(), viewKey.getSize());

    return options.command == "encode" ? encode (options, crypt) : decode (options, crypt);
}

juce::StringArray commandLineArguments (int argc, char** argv)
{
    juce::StringArray args;

#if JUCE_WINDOWS
    // The narrow argv is in the ANSI code page; the wide command line keeps every character.
    juce::ignoreUnused (argc, argv);
    int count = 0;

    // If Windows can't split the command line, the list stays empty and parseOptions() reports
    // that no command was given.
    if (auto* wide = CommandLineToArgvW (GetCommandLineW(), &count))
    {
        // Entry 0 is the program's name, so parseOptions() finds the command at index 0 of the
        // result.
        for (int i = 1; i < count; ++i)
            args.add (juce::String (wide[i]));

        // The array and its strings are a single allocation, which can go now because the loop
        // copied each string.
        LocalFree (wide);
    }
#else
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));
#endif

    return args;
}
} // namespace

int main (int argc, char** argv)
{
    // Every Failure thrown below ends here, after the objects on the way have been destroyed. Its
    // message goes to standard error, so standard output carries nothing but frames, message text
    // or the help.
    try
    {
        return run (commandLineArguments (argc, argv));
    }
    catch (const Failure& failure)
    {
        printError (failure.message);
        return failure.exitCode;
    }
}
