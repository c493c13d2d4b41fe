#include "line_scan.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "host/modbus.h"

namespace plcgw {

namespace {

using plchost::Request;
using plchost::RequestKind;
using plchost::ScanResult;
using plchost::Tag;
using plchost::TagReading;

// Past its deadline the line answers every job; this long past it the scan
// stops waiting all the same (a line thread stuck in a driver call).
constexpr std::uint64_t ANSWER_MARGIN_US = 5000000;
// How often a wait for the line's answers looks at the stop.
constexpr std::uint64_t LOOK_AT_STOP_US = 100000;

}  // namespace

bool ScanAction(const Request& q, Action& action, std::vector<std::uint8_t>& pdu, std::string& error) {
    const std::string what = "station " + std::to_string(q.station) + " " + std::string(1, q.area.letter) +
                             std::to_string(q.element);
    if (q.kind == RequestKind::block) {
        error = what + ": a block read has no Modbus form; compile the plan without block reads";
        return false;
    }
    const bool bits = q.kind == RequestKind::bits;
    const unsigned long count = bits ? 16ul * q.count : q.count;
    const unsigned long most = bits ? 16ul * MAXGROUPS : plchost::modbus::MAXREADREGS;
    const long long addr = static_cast<long long>(q.area.base) + q.element;
    if (count == 0 || count > most || q.element < 0 || addr + static_cast<long long>(count) > 0x10000) {
        error = what + ": " + std::to_string(count) + (bits ? " coils" : " registers") +
                " do not fit one Modbus read within the address space";
        return false;
    }
    action = Action{};
    action.kind = bits ? Kind::readbits : Kind::readwords;
    action.station = static_cast<std::uint8_t>(q.station);
    action.addr = static_cast<std::uint16_t>(addr);
    action.count = static_cast<std::uint16_t>(count);
    pdu = {static_cast<std::uint8_t>(bits ? 0x01 : 0x03), static_cast<std::uint8_t>(action.addr >> 8),
           static_cast<std::uint8_t>(action.addr & 0xFF), static_cast<std::uint8_t>(action.count >> 8),
           static_cast<std::uint8_t>(action.count & 0xFF)};
    return true;
}

void ScanReadings(const std::vector<Tag>& tags, const Request& q, const std::vector<std::uint8_t>& answer,
                  std::int64_t unixms, ScanResult& r) {
    const bool bits = q.kind == RequestKind::bits;
    const unsigned count = bits ? 16 * q.count : q.count;
    const std::uint8_t fc = bits ? 0x01 : 0x03;
    std::string error;
    plchost::Kind failure = plchost::Kind::none;
    std::uint8_t excode = 0;
    const std::string where = "station " + std::to_string(q.station) + ": ";
    if (answer.size() == 2 && answer[0] == (fc | 0x80)) {
        excode = answer[1];
        failure = plchost::Kind::exception;
        if (excode == plchost::modbus::EX_GATEWAY_TARGET) {
            failure = plchost::Kind::timeout;
            error = where + "no answer (" + plchost::modbus::ExceptionText(excode) + " from the line's queue)";
        } else if (excode == plchost::modbus::EX_GATEWAY_PATH) {
            failure = plchost::Kind::io;
            error = where + "the line is down (" + plchost::modbus::ExceptionText(excode) + ")";
        } else {
            error = where + plchost::modbus::ExceptionText(excode);
        }
    } else {
        const std::size_t bytes = bits ? (count + 7) / 8 : 2u * count;
        if (answer.size() != 2 + bytes || answer[0] != fc || answer[1] != bytes) {
            failure = plchost::Kind::badreply;
            error = where + "the line's answer does not fit the read (" + std::to_string(answer.size()) + " bytes)";
        }
    }
    for (std::size_t i : q.tags) {
        const Tag& t = tags[i];
        TagReading& g = r.readings[i];
        g = TagReading{};
        g.unixms = unixms;
        const auto at = static_cast<std::size_t>(t.element - q.element);
        if (error.empty() && at + t.Size() > count) {
            g.error = "the reply did not cover " + t.ElementText();
            continue;
        }
        if (!error.empty()) {
            g.error = error + " reading " + t.ElementText();
            g.failure = failure;
            g.excode = failure == plchost::Kind::exception ? excode : 0;
            continue;
        }
        if (bits) {
            g.value.number = (answer[2 + at / 8] >> (at % 8)) & 1;
        } else {
            std::vector<std::uint16_t> words(t.Size());
            for (std::size_t k = 0; k < words.size(); ++k)
                words[k] = static_cast<std::uint16_t>(answer[2 + 2 * (at + k)] << 8 | answer[3 + 2 * (at + k)]);
            g.value = plchost::Decode(t.format, words.data());
        }
        g.ok = true;
    }
}

LineScanner::LineScanner(std::string name, Submit submit, Offline offline, std::vector<Tag> tags,
                         std::vector<Request> plan, plchost::Clock* clock)
    : name_(std::move(name)), clock_(plchost::ClockOr(clock)), submit_(std::move(submit)), offline_(std::move(offline)), tags_(std::move(tags)),
      plan_(std::move(plan)), alive_(std::make_shared<std::atomic<bool>>(true)) {
    due_.assign(plan_.size(), 0);
    last_.assign(tags_.size(), TagReading{});
}

void LineScanner::Abandon() { alive_->store(false); }

bool LineScanner::Write(const Tag& tag, const std::vector<std::uint16_t>& words, unsigned deadlinems,
                        const std::atomic<bool>& stop, std::string& error) {
    const std::string what = "station " + std::to_string(tag.station) + ": " + tag.name + " (" + tag.ElementText() + ")";
    const bool bit = tag.area.kind == plchost::AreaKind::bit;
    const long long addr = static_cast<long long>(tag.area.base) + tag.element;
    if (words.empty() || (bit && words.size() != 1) || words.size() > 123 || tag.element < 0 ||
        addr + static_cast<long long>(bit ? 1 : words.size()) > 0x10000) {
        error = what + ": " + std::to_string(words.size()) + " words do not fit one Modbus write";
        return false;
    }
    Job job;
    Action& a = job.action;
    a.station = static_cast<std::uint8_t>(tag.station);
    a.addr = static_cast<std::uint16_t>(addr);
    const std::uint8_t hi = static_cast<std::uint8_t>(a.addr >> 8), lo = static_cast<std::uint8_t>(a.addr & 0xFF);
    if (bit) {
        a.kind = Kind::setbit;
        a.count = 1;
        a.on = words[0] != 0;
        job.pdu = {0x05, hi, lo, static_cast<std::uint8_t>(a.on ? 0xFF : 0x00), 0x00};
    } else {
        a.kind = Kind::writewords;
        a.count = static_cast<std::uint16_t>(words.size());
        a.words = words;
        job.pdu = {0x10, hi, lo, 0x00, static_cast<std::uint8_t>(a.count), static_cast<std::uint8_t>(2 * a.count)};
        for (std::uint16_t w : words) job.pdu.push_back(static_cast<std::uint8_t>(w >> 8)), job.pdu.push_back(static_cast<std::uint8_t>(w & 0xFF));
    }
    struct Mail {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::vector<std::uint8_t> answer;
    };
    auto mail = std::make_shared<Mail>();
    const std::uint64_t now = clock_.Now();
    job.client = "an MQTT set message on line " + name_;
    job.received = now;
    job.deadline = now + 1000ull * std::max(deadlinems, 1u);
    job.alive = alive_;
    job.done = [mail](std::vector<std::uint8_t> answer) {
        std::lock_guard<std::mutex> lock(mail->mu);
        mail->answer = std::move(answer);
        mail->done = true;
        mail->cv.notify_one();
    };
    const std::vector<std::uint8_t> request = job.pdu;
    if (!submit_(std::move(job))) {
        error = what + ": the line's queue is full";
        return false;
    }
    const std::uint64_t giveup = job.deadline + ANSWER_MARGIN_US;
    std::unique_lock<std::mutex> lock(mail->mu);
    while (!mail->done) {
        const std::uint64_t at = clock_.Now();
        if (stop.load() || at >= giveup) {
            error = what + ": the line gave no answer to the write";
            return false;
        }
        clock_.WaitUntil(mail->cv, lock, std::min(giveup, at + LOOK_AT_STOP_US));
    }
    const std::vector<std::uint8_t>& got = mail->answer;
    if (got.size() == 2 && got[0] == (request[0] | 0x80)) {
        error = what + ": " + plchost::modbus::ExceptionText(got[1]);
        return false;
    }
    // The standard's echo: the function, the address and the quantity or value.
    if (got.size() != 5 || !std::equal(got.begin(), got.end(), request.begin())) {
        error = what + ": the line's answer to the write is not its echo";
        return false;
    }
    return true;
}

ScanResult LineScanner::Scan(unsigned deadlinems, const std::atomic<bool>& stop,
                             const plchost::Poller::RequestHook& hook) {
    ScanResult r;
    r.scan = ++scans_;
    r.unixms = clock_.UnixMs();
    r.readings.assign(tags_.size(), TagReading{});
    const std::uint64_t begin = clock_.Now();
    const std::uint64_t deadline = begin + 1000ull * std::max(deadlinems, 1u);

    // The answers as the line's thread hands them over, for this thread.
    struct Mail {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> answers;
        std::vector<std::int64_t> at;
    };
    auto mail = std::make_shared<Mail>();
    mail->at.assign(plan_.size(), 0);
    std::size_t waiting = 0;
    std::vector<bool> answered(plan_.size(), false);
    const auto told = [&](std::size_t k, bool backoff) {
        if (hook) hook(plan_[k], r, backoff);
    };
    for (std::size_t k = 0; k < plan_.size(); ++k) {
        const Request& q = plan_[k];
        if (q.intervalms) {
            // A scan class on its own beat, as poll runs it.
            const std::uint64_t period = 1000ull * q.intervalms, early = std::min<std::uint64_t>(period / 10, 20000);
            if (due_[k] && begin + early < due_[k]) {
                for (std::size_t i : q.tags) r.readings[i] = last_[i], r.readings[i].fresh = false;
                answered[k] = true;
                told(k, false);
                continue;
            }
            due_[k] = due_[k] && begin < due_[k] + period ? due_[k] + period : begin + period;
        }
        Job job;
        std::string error;
        if (!ScanAction(q, job.action, job.pdu, error)) {
            for (std::size_t i : q.tags) r.readings[i].error = error, r.readings[i].unixms = clock_.UnixMs();
            answered[k] = true;
            told(k, false);
            continue;
        }
        job.client = "the tag scan of line " + name_;
        job.received = clock_.Now();
        job.deadline = deadline;
        job.alive = alive_;
        // On the line's thread: the clock is the line's, which outlives its jobs.
        job.done = [mail, k, &clock = clock_](std::vector<std::uint8_t> answer) {
            std::lock_guard<std::mutex> lock(mail->mu);
            mail->at[k] = clock.UnixMs();
            mail->answers.emplace_back(k, std::move(answer));
            mail->cv.notify_one();
        };
        ++waiting;
        if (!submit_(std::move(job))) {
            --waiting;
            const std::string why = "station " + std::to_string(q.station) + ": the line's queue is full";
            for (std::size_t i : q.tags) {
                r.readings[i].error = why + " reading " + tags_[i].ElementText();
                r.readings[i].unixms = clock_.UnixMs();
            }
            answered[k] = true;
            told(k, false);
        }
    }
    // Each answer as it comes, in the order the line gave them.
    const std::uint64_t giveup = deadline + ANSWER_MARGIN_US;
    while (waiting) {
        std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> got;
        std::vector<std::int64_t> at;
        {
            std::unique_lock<std::mutex> lock(mail->mu);
            // Woken by an answer, or every 100 ms to look at the stop.
            if (mail->answers.empty())
                clock_.WaitUntil(mail->cv, lock, std::min(giveup, clock_.Now() + LOOK_AT_STOP_US));
            got.swap(mail->answers);
            at = mail->at;
        }
        for (auto& [k, answer] : got) {
            if (answered[k]) continue;
            answered[k] = true;
            --waiting;
            ScanReadings(tags_, plan_[k], answer, at[k], r);
            const bool failed = !r.readings.empty() && !plan_[k].tags.empty() && !r.readings[plan_[k].tags[0]].ok;
            told(k, failed && offline_ && offline_(plan_[k].station));
        }
        if (!waiting) break;
        if (stop.load()) {
            r.interrupted = true;
            --scans_;
            break;
        }
        if (clock_.Now() >= giveup) {
            for (std::size_t k = 0; k < plan_.size(); ++k) {
                if (answered[k]) continue;
                for (std::size_t i : plan_[k].tags) {
                    r.readings[i].error = "station " + std::to_string(plan_[k].station) +
                                          ": the line gave no answer to the scan's read of " + tags_[i].ElementText();
                    r.readings[i].unixms = clock_.UnixMs();
                }
                answered[k] = true;
                told(k, false);
            }
            break;
        }
    }
    r.ms = static_cast<double>(clock_.Now() - begin) / 1000.0;
    if (!r.interrupted) last_ = r.readings;
    // The stations as the north reads them: offline ones are in backoff.
    std::vector<unsigned> stations;
    for (const Request& q : plan_) stations.push_back(q.station);
    std::sort(stations.begin(), stations.end());
    stations.erase(std::unique(stations.begin(), stations.end()), stations.end());
    for (unsigned st : stations) {
        plchost::StationReport rep;
        rep.station = st;
        for (std::size_t i = 0; i < tags_.size(); ++i)
            if (tags_[i].station == st && r.readings[i].fresh && !r.readings[i].ok) rep.state = plchost::StationState::failed;
        if (rep.state == plchost::StationState::failed && offline_ && offline_(st)) rep.state = plchost::StationState::backoff;
        r.stations.push_back(rep);
    }
    return r;
}

}  // namespace plcgw
